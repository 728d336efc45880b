// Collects the diagnostic log lines written while a LogCapture lives.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "log/debug_log.h"

namespace zc::protocol::test {

// The log takes a plain function pointer, which can't carry an object, so the lines are kept in
// static storage. All instances share them, and only one should live at a time.
class LogCapture {
 public:
  LogCapture() {
    std::lock_guard<std::mutex> lock(mutex());
    // Drops what an earlier capture left behind before new lines can come in.
    lines_store().clear();
    log::set_callback(&collect);
    log::set_mode(log::kModeCallback);
  }
  ~LogCapture() {
    // The mode changes before the callback goes, so callback mode is never left on with a null
    // callback.
    log::set_mode(log::kModeConsole);
    log::set_callback(nullptr);
  }
  static std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex());
    return lines_store();
  }
  static void clear() {
    std::lock_guard<std::mutex> lock(mutex());
    lines_store().clear();
  }

 private:
  static void collect(const char* line) {
    std::lock_guard<std::mutex> lock(mutex());
    lines_store().emplace_back(line);
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines_store() {
    static std::vector<std::string> v;
    return v;
  }
};

}  // namespace zc::protocol::test
