#ifndef _WIN32
#include "platform/socket_scope.h"

namespace zc::platform {

// POSIX sockets need no start-up.
SocketScope::SocketScope() = default;
SocketScope::~SocketScope() = default;

}  // namespace zc::platform
#endif
