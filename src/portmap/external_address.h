// Whether a gateway's external address is worth posting to peers.
#pragma once

#include <string_view>

namespace zc::portmap {

// True for a public unicast IPv4 address. A router whose external address is
// private, shared (carrier-grade NAT, 100.64.0.0/10), loopback, link-local or
// otherwise special sits behind another NAT that knows nothing of the
// mapping, so a peer could not reach it there. False for what is no
// dotted address at all.
bool is_public_ipv4(std::string_view dotted);

}  // namespace zc::portmap
