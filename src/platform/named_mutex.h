// A mutex shared by every process of the machine, found by its name.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace zc::platform {

// Serialises the threads of this process and the processes of the machine
// that open the same name. A holder that dies releases it (like an abandoned
// mutex, which the next waiter takes over). When the machine-wide object
// cannot be opened the lock still serialises this process.
// Not recursive. Meets BasicLockable, so std::lock_guard works.
class NamedMutex {
 public:
  explicit NamedMutex(const std::string& name);
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // Waits without a time limit.
  void lock();
  // Waits at most `max_ms` (0: one attempt); true when taken. Another
  // process (of any account) may hold the lock for as long as it likes, so
  // the session's threads only ever take it this way.
  bool try_lock_for(uint32_t max_ms);
  void unlock();

  // Whether the machine-wide part is in place (tests and diagnostics).
  bool machine_wide() const;

 private:
  std::mutex& process_mutex_;
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

}  // namespace zc::platform
