/*
 * Fetches the thread's last error number and turns such numbers into text. Fetch the number right
 * after the failing call, as later calls may overwrite it.
 */
#include "platform/sys_error.h"

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#endif

namespace zc::platform {

int last_system_error() {
#ifdef _WIN32
  return static_cast<int>(GetLastError());
#else
  return errno;
#endif
}

std::string system_error_text(int err) {
#ifdef _WIN32
  char buf[512] = {};
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           static_cast<DWORD>(err), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buf,
                           sizeof(buf), nullptr);
  // n is 0 when the system has no message, which gives an empty string.
  std::string text(buf, n);
#else
  char buf[256] = {};
  // The GNU variant may return a static string instead of filling buf.
  std::string text = strerror_r(err, buf, sizeof(buf));
#endif
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace zc::platform
