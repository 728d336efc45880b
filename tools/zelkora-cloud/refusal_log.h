// One standard-error line per kind of refusal and per source address: an
// attacker's flood must not become a flood of log lines. Thread-safe.
#pragma once

#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace zc::devcloud {

class RefusalLog {
 public:
  static constexpr size_t kMaxRemembered = 4096;

  explicit RefusalLog(std::FILE* out = stderr) : out_(out) {}

  // Logs the first refusal of this kind from this source; true when it did.
  // Once the memory is full, new pairs are no longer logged at all.
  bool refused(const std::string& kind, const std::string& source, const std::string& detail = {});

 private:
  std::mutex mu_;
  std::FILE* out_;
  std::set<std::pair<std::string, std::string>> seen_;
  bool full_noted_ = false;
};

}  // namespace zc::devcloud
