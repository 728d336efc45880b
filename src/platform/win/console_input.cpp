#include "platform/console_input.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace zc::platform {
namespace {

// A console handle is signalled by every console event, key releases and
// mouse moves included, and a pipe handle is not waitable at all: one reader
// thread blocks in ReadFile whatever standard input is and hands over what it
// read through a bounded queue.
class StdinReader {
 public:
  static constexpr size_t kMaxQueued = 1 << 20;

  StdinReader() {
    std::thread([this] { run(); }).detach();
  }

  long read(char* buf, size_t len, int timeout_ms) {
    std::unique_lock<std::mutex> lock(lock_);
    const bool ready = arrived_.wait_for(lock, std::chrono::milliseconds(std::max(timeout_ms, 0)),
                                         [this] { return !queued_.empty() || ended_; });
    if (!ready) return 0;
    if (queued_.empty()) return -1;
    const size_t n = std::min(len, queued_.size());
    std::copy_n(queued_.begin(), n, buf);
    queued_.erase(queued_.begin(), queued_.begin() + static_cast<std::ptrdiff_t>(n));
    room_.notify_one();
    return static_cast<long>(n);
  }

 private:
  void run() {
    const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    char buf[4096];
    for (;;) {
      DWORD n = 0;
      const bool ok =
          in && in != INVALID_HANDLE_VALUE && ReadFile(in, buf, sizeof buf, &n, nullptr) && n > 0;
      std::unique_lock<std::mutex> lock(lock_);
      if (!ok) {
        ended_ = true;
        arrived_.notify_all();
        return;
      }
      room_.wait(lock, [this] { return queued_.size() < kMaxQueued; });
      queued_.insert(queued_.end(), buf, buf + n);
      arrived_.notify_all();
    }
  }

  std::mutex lock_;
  std::condition_variable arrived_, room_;
  std::deque<char> queued_;
  bool ended_ = false;
};

}  // namespace

long read_console_input(char* buf, size_t len, int timeout_ms) {
  // Never destroyed: its thread may still block in ReadFile when the process exits.
  static StdinReader* const reader = new StdinReader;
  return reader->read(buf, len, timeout_ms);
}

}  // namespace zc::platform
