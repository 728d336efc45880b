#include "platform/sys_error.h"

#include <cerrno>
#include <cstring>

namespace zc::platform {

int last_system_error() { return errno; }

std::string system_error_text(int err) {
  char buf[256] = {};
  // The GNU variant may return a static string instead of filling buf.
  std::string text = strerror_r(err, buf, sizeof(buf));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace zc::platform
