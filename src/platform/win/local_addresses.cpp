#include "platform/local_addresses.h"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace zc::platform {

// Winsock lists the interfaces itself (loopback included), so no helper
// library is linked for it. Winsock must have been started.
std::vector<std::string> local_ipv4_addresses() {
  std::vector<std::string> out;
  const SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return out;
  INTERFACE_INFO list[64];
  DWORD bytes = 0;
  if (WSAIoctl(s, SIO_GET_INTERFACE_LIST, nullptr, 0, list, sizeof list, &bytes, nullptr,
               nullptr) == 0) {
    for (DWORD i = 0; i < bytes / sizeof list[0] && i < 64; ++i) {
      const sockaddr_in& a = list[i].iiAddress.AddressIn;
      if (a.sin_family != AF_INET) continue;
      char text[INET_ADDRSTRLEN] = {};
      if (inet_ntop(AF_INET, &a.sin_addr, text, sizeof text)) out.emplace_back(text);
    }
  }
  closesocket(s);
  return out;
}

}  // namespace zc::platform
