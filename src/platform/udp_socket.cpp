// The parts of the UDP socket both systems share; the rest is in posix/ and win/.
#include "platform/udp_socket.h"

#include <cstring>

#include "platform/addrinfo.h"

namespace zc::platform {

// A null host with AI_PASSIVE yields the family's "any" address, and port 0 lets the system choose
// one at bind. Only the first result is used.
int udp_wildcard_address(int family, sockaddr_storage* out, socklen_t* len) {
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  hints.ai_family = family;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(nullptr, "0", &hints, &res) != 0 || res == nullptr) return -1;
  int rc = -1;
  // The result is copied out because freeaddrinfo() releases the list it lives in.
  if (res->ai_addrlen <= sizeof(sockaddr_storage)) {
    std::memcpy(out, res->ai_addr, res->ai_addrlen);
    *len = static_cast<socklen_t>(res->ai_addrlen);
    rc = 0;
  }
  ::freeaddrinfo(res);
  return rc;
}

}  // namespace zc::platform
