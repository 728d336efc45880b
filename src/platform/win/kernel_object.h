// Named kernel objects shared by every account of the machine: created in the
// Global namespace where the account may, else in its session's namespace.
#pragma once

#include <windows.h>

#include <string>

namespace zc::platform::win {

enum class KernelObjectKind { kAutoResetEvent, kMutex };

struct NamedKernelObject {
  HANDLE handle = nullptr;  // nullptr when neither namespace worked
  bool session_local = false;
};

// Creates or opens "Global\<name>" with the access this library needs. When
// the account may not create Global objects, one notice line is logged and
// "Local\<name>" is used instead.
NamedKernelObject create_named_object(KernelObjectKind kind, const std::string& name);

// Test seam: while set, creating a Global object is refused as it is for an
// account without the right to create global objects.
void set_global_namespace_refused(bool refused);

}  // namespace zc::platform::win
