/*
 * Cuts fed bytes into lines; discarding_ carries the skipping of an over-long line from one call
 * of next() to another until its newline arrives.
 */
#include "tools/zelkora-host/line_splitter.h"

namespace zc::host {

std::optional<LineSplitter::Line> LineSplitter::next() {
  for (;;) {
    const size_t eol = pending_.find('\n');
    if (discarding_) {
      if (eol == std::string::npos) {
        pending_.clear();
        return std::nullopt;
      }
      pending_.erase(0, eol + 1);
      discarding_ = false;
      continue;
    }
    if (eol == std::string::npos) {
      // Exactly max_ bytes may still become a valid line: with max_ 4, "abcd" waits and "abcde" is
      // reported.
      if (pending_.size() <= max_) return std::nullopt;
      pending_.clear();
      discarding_ = true;
      return Line{{}, true};
    }
    if (eol > max_) {
      pending_.erase(0, eol + 1);
      return Line{{}, true};
    }
    Line line{pending_.substr(0, eol), false};
    pending_.erase(0, eol + 1);
    return line;
  }
}

}  // namespace zc::host
