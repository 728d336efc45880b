#include "platform/named_event.h"

#include "platform/win/kernel_object.h"

namespace zc::platform {

NamedEvent::NamedEvent(const std::string& name) {
  handle_ = win::create_named_object(win::KernelObjectKind::kAutoResetEvent, name).handle;
}

NamedEvent::~NamedEvent() {
  if (handle_) CloseHandle(static_cast<HANDLE>(handle_));
}

void NamedEvent::signal() {
  if (handle_) SetEvent(static_cast<HANDLE>(handle_));
}

// An auto-reset event holds at most one signal, so one wake consumes them all.
bool NamedEvent::wait_ms(uint32_t max_ms) {
  if (!handle_) return false;
  return WaitForSingleObject(static_cast<HANDLE>(handle_), max_ms) == WAIT_OBJECT_0;
}

}  // namespace zc::platform
