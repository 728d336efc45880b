#ifdef _WIN32
#include "platform/socket_scope.h"

#include <winsock2.h>

namespace zc::platform {

// Winsock counts its start-ups, so a scope beside the transport's own is harmless.
SocketScope::SocketScope() {
  WSADATA data;
  ok_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

SocketScope::~SocketScope() {
  if (ok_) WSACleanup();
}

}  // namespace zc::platform
#endif
