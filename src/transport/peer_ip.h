// Socket address helpers: the handshake's peer-address fields, comparison and
// dotted-text formatting.
#pragma once

#include <cstdint>

#include "platform/net.h"

namespace zc::transport {

// Size of a socket address of `version` (AF_INET or AF_INET6).
inline socklen_t addr_size(int version) {
  return version == AF_INET6 ? static_cast<socklen_t>(sizeof(sockaddr_in6))
                             : static_cast<socklen_t>(sizeof(sockaddr_in));
}

// Fills handshake fields 8..11 from addr: each holds four address bytes in
// their network order read as a little-endian integer (fields 9..11 are 0 for IPv4).
void ip_to_words(const sockaddr* addr, uint32_t ip[4], int version);
// The reverse: sets the family and the address bytes of addr, not its port.
void words_to_ip(sockaddr* addr, const uint32_t ip[4], int version);
// Same port and same address bytes.
bool same_address(const sockaddr* a, const sockaddr* b, int version);

// "a.b.c.d" of an IPv4 address into out (at least 16 bytes); returns out.
const char* format_ipv4(const sockaddr* addr, char* out);
// The port of an IPv4 or IPv6 address in host order.
uint16_t address_port(const sockaddr* addr);

}  // namespace zc::transport
