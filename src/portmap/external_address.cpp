#include "portmap/external_address.h"

#include <array>
#include <charconv>
#include <cstdint>

namespace zc::portmap {

namespace {

bool parse_dotted(std::string_view s, std::array<uint32_t, 4>& out) {
  const char* p = s.data();
  const char* end = s.data() + s.size();
  for (size_t i = 0; i < 4; ++i) {
    if (i > 0) {
      if (p == end || *p != '.') return false;
      ++p;
    }
    const char* start = p;
    auto [next, ec] = std::from_chars(p, end, out[i]);
    if (ec != std::errc() || next == start || next - start > 3 || out[i] > 255) return false;
    p = next;
  }
  return p == end;
}

}  // namespace

bool is_public_ipv4(std::string_view dotted) {
  std::array<uint32_t, 4> b{};
  if (!parse_dotted(dotted, b)) return false;
  const uint32_t a = (b[0] << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
  struct Block {
    uint32_t net;
    int bits;
  };
  // Not reachable from the Internet at large (RFC 6890's special blocks that
  // a home router's external side may carry).
  static constexpr Block kNotPublic[] = {
      {0x00000000, 8},   // this network
      {0x0A000000, 8},   // private
      {0x64400000, 10},  // shared address space (carrier-grade NAT)
      {0x7F000000, 8},   // loopback
      {0xA9FE0000, 16},  // link-local
      {0xAC100000, 12},  // private
      {0xC0000000, 24},  // protocol assignments
      {0xC0A80000, 16},  // private
      {0xC6120000, 15},  // benchmarking
      {0xE0000000, 3},   // multicast, reserved, broadcast
  };
  for (const Block& blk : kNotPublic) {
    const uint32_t mask = ~0u << (32 - blk.bits);
    if ((a & mask) == blk.net) return false;
  }
  return true;
}

}  // namespace zc::portmap
