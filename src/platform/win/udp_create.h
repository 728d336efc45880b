// Creation of the Winsock datagram sockets udp_create hands out.
#pragma once

#include <winsock2.h>

namespace zc::platform {

// A datagram socket that child processes do not inherit and that ignores ICMP
// "port unreachable" (Windows otherwise fails the next receive with
// WSAECONNRESET, which would read as a broken socket). INVALID_SOCKET on failure.
SOCKET win_udp_socket(int family);

}  // namespace zc::platform
