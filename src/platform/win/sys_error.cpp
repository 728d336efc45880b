/*
 * Turns Win32 error codes into text; the code must be fetched before another call on the thread
 * replaces it.
 */
#include "platform/sys_error.h"

#include <windows.h>

#include <cerrno>
#include <cstring>

namespace zc::platform {

int last_system_error() { return static_cast<int>(GetLastError()); }

std::string system_error_text(int err) {
  char buf[512] = {};
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           static_cast<DWORD>(err), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buf,
                           sizeof(buf), nullptr);
  // When no message is found n is 0, so the text comes back empty.
  std::string text(buf, n);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace zc::platform
