#include "platform/net_startup.h"

namespace zc::platform {

// POSIX sockets need no start-up.
bool net_startup() { return true; }
void net_cleanup() {}

}  // namespace zc::platform
