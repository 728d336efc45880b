// The transport's wake-up idiom: change the state a waiter's predicate reads
// under the waiter's mutex, release it, then notify, so the woken thread does
// not block at once on the mutex the notifier still holds.
// Threads, locks and their order: README.md in this directory.
#pragma once

#include <condition_variable>
#include <mutex>

namespace zc::transport {

template <typename F>
void unlock_then_notify_all(std::mutex& m, std::condition_variable& cv, F&& change) {
  {
    std::lock_guard<std::mutex> lock(m);
    change();
  }
  cv.notify_all();
}

// Waiters that read atomics or state guarded elsewhere: passing through the
// mutex orders the change before a waiter's next predicate check, so the
// notification cannot fall between its check and its wait.
inline void unlock_then_notify_all(std::mutex& m, std::condition_variable& cv) {
  unlock_then_notify_all(m, cv, [] {});
}

inline void unlock_then_notify_one(std::mutex& m, std::condition_variable& cv) {
  { std::lock_guard<std::mutex> lock(m); }
  cv.notify_one();
}

}  // namespace zc::transport
