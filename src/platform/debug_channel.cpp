/*
 * Sends text to the debugger on Windows and to syslog elsewhere, opening the log once, at the
 * first write.
 */
#include "platform/debug_channel.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <syslog.h>

#include <mutex>
#endif

namespace zc::platform {

void debug_channel_write(const char* text) {
#ifdef _WIN32
  OutputDebugStringA(text);
#else
  static std::once_flag opened;
  std::call_once(opened, [] { openlog("zelkoraconn", LOG_PID, LOG_USER); });
  // The fixed format keeps percent signs in the text literal.
  syslog(LOG_DEBUG, "%s", text);
#endif
}

}  // namespace zc::platform
