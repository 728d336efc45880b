#include "platform/named_mutex.h"

#include "platform/process_mutex.h"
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

void NamedMutex::unlock() {
  if (handle_) ReleaseMutex(static_cast<HANDLE>(handle_));
  process_mutex_.unlock();
}

bool NamedMutex::machine_wide() const { return handle_ != nullptr; }

}  // namespace zc::platform
