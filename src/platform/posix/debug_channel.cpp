#include "platform/debug_channel.h"

#include <syslog.h>

#include <mutex>

namespace zc::platform {

void debug_channel_write(const char* text) {
  static std::once_flag opened;
  std::call_once(opened, [] { openlog("zelkoraconn", LOG_PID, LOG_USER); });
  syslog(LOG_DEBUG, "%s", text);
}

}  // namespace zc::platform
