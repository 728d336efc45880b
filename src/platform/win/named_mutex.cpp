#include "platform/named_mutex.h"

#include <chrono>

#include "platform/process_mutex.h"
#include "platform/thread.h"
#include "platform/win/kernel_object.h"

namespace zc::platform {

// The process mutex: the kernel mutex is recursive for its owning thread, this
// one keeps the lock non-recursive and still serialises the process when the
// kernel object is missing.
NamedMutex::NamedMutex(const std::string& name) : process_mutex_(process_mutex_for(name)) {
  handle_ = win::create_named_object(win::KernelObjectKind::kMutex, name).handle;
}

NamedMutex::~NamedMutex() {
  if (handle_) CloseHandle(static_cast<HANDLE>(handle_));
}

void NamedMutex::lock() {
  process_mutex_.lock();
  if (!handle_) return;
  // WAIT_ABANDONED: a holder died; the mutex is ours now, as after a release.
  WaitForSingleObject(static_cast<HANDLE>(handle_), INFINITE);
}

// Neither half is held between attempts, so a bounded waiter never keeps
// this process's other threads out while another process holds the mutex.
bool NamedMutex::try_lock_for(uint32_t max_ms) {
  constexpr uint32_t kRetryPauseMs = 5;
  // The real clock: a test's injected tick must not stretch this wait.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
  for (;;) {
    if (process_mutex_.try_lock()) {
      if (!handle_) return true;
      // WAIT_ABANDONED: a holder died; the mutex is ours now.
      const DWORD r = WaitForSingleObject(static_cast<HANDLE>(handle_), 0);
      if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) return true;
      process_mutex_.unlock();
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    sleep_ms(kRetryPauseMs);
  }
}

void NamedMutex::unlock() {
  if (handle_) ReleaseMutex(static_cast<HANDLE>(handle_));
  process_mutex_.unlock();
}

bool NamedMutex::machine_wide() const { return handle_ != nullptr; }

}  // namespace zc::platform
