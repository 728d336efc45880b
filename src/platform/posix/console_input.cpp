#include "platform/console_input.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace zc::platform {

long read_console_input(char* buf, size_t len, int timeout_ms) {
  pollfd p{0, POLLIN, 0};
  const int r = poll(&p, 1, timeout_ms);
  if (r == 0 || (r < 0 && errno == EINTR)) return 0;
  if (r < 0 || (p.revents & POLLNVAL)) return -1;
  for (;;) {
    const ssize_t n = read(0, buf, len);
    if (n > 0) return static_cast<long>(n);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return 0;
    return -1;
  }
}

}  // namespace zc::platform
