#ifdef _WIN32
#include "platform/tcp_listen_at.h"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace zc::platform {

TcpSocket tcp_listen_at(uint32_t ipv4, uint16_t port, int backlog, uint16_t* bound) {
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return kNoTcpSocket;
  // Windows' SO_REUSEADDR would let another program take over the port in
  // use; exclusive use refuses that (TIME_WAIT does not block a bind here).
  const BOOL one = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(ipv4);
  int len = sizeof a;
  u_long nonblocking = 1;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, backlog) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      ioctlsocket(s, FIONBIO, &nonblocking) != 0) {
    const int err = WSAGetLastError();
    closesocket(s);
    WSASetLastError(err);
    return kNoTcpSocket;
  }
  *bound = ntohs(a.sin_port);
  return static_cast<TcpSocket>(s);
}

}  // namespace zc::platform
#endif
