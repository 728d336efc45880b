#include "platform/stop_request.h"

#include <windows.h>

namespace zc::platform {
namespace {

HANDLE g_stop = nullptr;

// Runs on a thread of the system's own; the waiting thread does the stopping.
BOOL WINAPI on_console_control(DWORD) {
  SetEvent(g_stop);
  return TRUE;
}

}  // namespace

void capture_stop_request() {
  if (!g_stop) g_stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(on_console_control, TRUE);
}

void wait_for_stop_request() {
  if (g_stop) WaitForSingleObject(g_stop, INFINITE);
}

bool wait_for_stop_request(int timeout_ms) {
  if (!g_stop) return false;
  return WaitForSingleObject(g_stop, static_cast<DWORD>(timeout_ms < 0 ? 0 : timeout_ms)) ==
         WAIT_OBJECT_0;
}

}  // namespace zc::platform
