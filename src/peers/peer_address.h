// One candidate UDP address of a remote machine, laid out as the cloud's
// REMOTE_IPPORT answer carries it.
#pragma once

#include <cstdint>

namespace zc::peers {

#pragma pack(push, 1)
struct PeerAddress {
  char ip[16];    // dotted IPv4 text, NUL-padded, no terminator when full
  uint16_t port;  // little-endian on the wire, host order here
};
#pragma pack(pop)
static_assert(sizeof(PeerAddress) == 18, "PeerAddress is 18 bytes");

}  // namespace zc::peers
