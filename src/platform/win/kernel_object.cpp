#include "platform/win/kernel_object.h"

#include <sddl.h>

#include <atomic>

#include "platform/notice.h"

namespace zc::platform::win {
namespace {

std::atomic<bool> g_global_refused{false};

// Every account may wait on the object and change its state (signal the
// event, take and release the mutex) and read its security; only the system,
// the administrators and the creator may change its security or delete it. A
// null access-control list would also let any account rewrite the list and
// lock the others out.
constexpr const char* kEventSddl = "D:(A;;0x00120002;;;WD)(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;OW)";
constexpr const char* kMutexSddl = "D:(A;;0x00120001;;;WD)(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;OW)";

constexpr DWORD kEventAccess = SYNCHRONIZE | EVENT_MODIFY_STATE;
constexpr DWORD kMutexAccess = SYNCHRONIZE | MUTEX_MODIFY_STATE;

HANDLE create_in(KernelObjectKind kind, const std::string& full_name, SECURITY_ATTRIBUTES* sa) {
  if (kind == KernelObjectKind::kAutoResetEvent) {
    // Auto-reset, not signalled.
    return CreateEventExA(sa, full_name.c_str(), 0, kEventAccess);
  }
  return CreateMutexExA(sa, full_name.c_str(), 0, kMutexAccess);
}

}  // namespace

void set_global_namespace_refused(bool refused) { g_global_refused.store(refused); }

NamedKernelObject create_named_object(KernelObjectKind kind, const std::string& name) {
  const bool event = kind == KernelObjectKind::kAutoResetEvent;
  PSECURITY_DESCRIPTOR sd = nullptr;
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = FALSE;
  if (ConvertStringSecurityDescriptorToSecurityDescriptorA(event ? kEventSddl : kMutexSddl,
                                                           SDDL_REVISION_1, &sd, nullptr)) {
    sa.lpSecurityDescriptor = sd;
  }
  NamedKernelObject out;
  DWORD error = ERROR_ACCESS_DENIED;
  if (!g_global_refused.load()) {
    out.handle = create_in(kind, "Global\\" + name, &sa);
    if (!out.handle) error = GetLastError();
  }
  // Creating a Global object takes the right to create global objects, which
  // an ordinary account in a remote session lacks; its own session still works.
  if (!out.handle && (error == ERROR_ACCESS_DENIED || error == ERROR_PRIVILEGE_NOT_HELD)) {
    out.handle = create_in(kind, "Local\\" + name, &sa);
    if (out.handle) {
      out.session_local = true;
      platform_notice("%s Global\\%s refused (error %lu): using the session namespace instead",
                      event ? "CreateEventA" : "CreateMutexA", name.c_str(),
                      static_cast<unsigned long>(error));
    }
  }
  if (sd) LocalFree(sd);
  return out;
}

}  // namespace zc::platform::win
