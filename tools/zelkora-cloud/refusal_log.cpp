/*
 * Remembers each kind-and-source pair in a set, under one lock, and prints a line only for the
 * first occurrence.
 */
#include "refusal_log.h"

namespace zc::devcloud {

bool RefusalLog::refused(const std::string& kind, const std::string& source,
                         const std::string& detail) {
  std::lock_guard<std::mutex> lock(mu_);
  // Tested before the insert, so seen_ never grows past kMaxRemembered; once it is full, known
  // pairs end here too.
  if (seen_.size() >= kMaxRemembered) {
    if (!full_noted_ && out_) {
      std::fprintf(out_, "zelkora-cloud: refusals from further sources are no longer logged\n");
      std::fflush(out_);
    }
    full_noted_ = true;
    return false;
  }
  if (!seen_.emplace(kind, source).second) return false;
  if (out_) {
    std::fprintf(out_, "zelkora-cloud: refused %s from %s%s%s (further ones not logged)\n",
                 kind.c_str(), source.c_str(), detail.empty() ? "" : ": ", detail.c_str());
    std::fflush(out_);
  }
  return true;
}

}  // namespace zc::devcloud
