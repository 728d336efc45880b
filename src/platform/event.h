// Auto-reset event: set() releases one waiter (or the next one to wait) and
// the event returns to the unsignalled state.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zc::platform {

class AutoResetEvent {
 public:
  void set();
  // Waits until signalled; true when it was, false on timeout.
  bool wait_for(std::chrono::microseconds timeout);
  void wait();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool signalled_ = false;
};

}  // namespace zc::platform
