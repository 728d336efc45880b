// A machine-wide, auto-reset signal that another process (possibly under
// another account) can raise: the server-side console's "settings changed".
#pragma once

#include <cstdint>
#include <string>

namespace zc::platform {

class NamedEvent {
 public:
  // Opens or creates the event `name` (no leading separator); valid() tells
  // whether that worked.
  explicit NamedEvent(const std::string& name);
  ~NamedEvent();
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;

  bool valid() const { return handle_ != nullptr; }
  void signal();
  // Waits at most `max_ms`; true when signalled. One wake consumes every
  // signal raised before it, so many signals cause one pass.
  bool wait_ms(uint32_t max_ms);

 private:
  void* handle_ = nullptr;
};

}  // namespace zc::platform
