// Splits standard input into command lines with a bound on one line, so that
// input without newlines cannot grow the host's memory without end.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace zc::host {

inline constexpr size_t kMaxCommandLine = 64 * 1024;

class LineSplitter {
 public:
  struct Line {
    std::string text;
    bool too_long = false;  // text is empty; the line is discarded up to its newline
  };

  explicit LineSplitter(size_t max_line = kMaxCommandLine) : max_(max_line) {}

  void feed(const char* data, size_t size) { pending_.append(data, size); }

  // The next whole line (without its newline), or an over-long line reported
  // once, as soon as it passes the bound; nothing when more input is needed.
  std::optional<Line> next();

  size_t buffered() const { return pending_.size(); }

 private:
  size_t max_;
  std::string pending_;
  bool discarding_ = false;
};

}  // namespace zc::host
