/*
 * Converts socket addresses to and from the four-word form, and compares and formats them. Words
 * are assembled by shifting bytes, so the values do not depend on the host's byte order. Mostly
 * the caller's version selects the structure to cast to, so it must match the real address;
 * address_port reads the family from the address instead.
 */
#include "transport/peer_ip.h"

#include <cstdio>
#include <cstring>

namespace zc::transport {
namespace {

uint32_t le_word(const uint8_t* b) {
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
         static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}

void put_le_word(uint8_t* b, uint32_t w) {
  // Lowest byte first, so 0x0201A8C0 yields 192, 168, 1, 2 again.
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(w >> (8 * i));
}

}  // namespace

void ip_to_words(const sockaddr* addr, uint32_t ip[4], int version) {
  if (version == AF_INET6) {
    const auto* a6 = reinterpret_cast<const sockaddr_in6*>(addr);
    const auto* b = reinterpret_cast<const uint8_t*>(&a6->sin6_addr);
    for (int i = 0; i < 4; ++i) ip[i] = le_word(b + 4 * i);
  } else {
    const auto* a4 = reinterpret_cast<const sockaddr_in*>(addr);
    ip[0] = le_word(reinterpret_cast<const uint8_t*>(&a4->sin_addr));
    // Clearing the other words keeps stale values out of the result.
    ip[1] = ip[2] = ip[3] = 0;
  }
}

void words_to_ip(sockaddr* addr, const uint32_t ip[4], int version) {
  if (version == AF_INET6) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(addr);
    // Members other than the family and address, such as the port and scope id, keep what the
    // caller put there.
    a6->sin6_family = AF_INET6;
    auto* b = reinterpret_cast<uint8_t*>(&a6->sin6_addr);
    for (int i = 0; i < 4; ++i) put_le_word(b + 4 * i, ip[i]);
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(addr);
    a4->sin_family = AF_INET;
    put_le_word(reinterpret_cast<uint8_t*>(&a4->sin_addr), ip[0]);
  }
}

bool same_address(const sockaddr* a, const sockaddr* b, int version) {
  if (version == AF_INET6) {
    const auto* x = reinterpret_cast<const sockaddr_in6*>(a);
    const auto* y = reinterpret_cast<const sockaddr_in6*>(b);
    // Ports are compared in network order, which is enough for equality. Comparing members rather
    // than the whole structure ignores the flow label and scope id.
    return x->sin6_port == y->sin6_port &&
           std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof(x->sin6_addr)) == 0;
  }
  const auto* x = reinterpret_cast<const sockaddr_in*>(a);
  const auto* y = reinterpret_cast<const sockaddr_in*>(b);
  return x->sin_port == y->sin_port &&
         std::memcmp(&x->sin_addr, &y->sin_addr, sizeof(x->sin_addr)) == 0;
}

const char* format_ipv4(const sockaddr* addr, char* out) {
  const auto* b =
      reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(addr)->sin_addr);
  std::snprintf(out, 16, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return out;
}

uint16_t address_port(const sockaddr* addr) {
  if (addr->sa_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6*>(addr)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(addr)->sin_port);
}

}  // namespace zc::transport
