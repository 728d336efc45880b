// NAT-PMP (RFC 6886) through libnatpmp, to the default route's gateway.
#pragma once

#include "portmap/gateway_client.h"

namespace zc::portmap {

// Each exchange waits at most this long for the gateway's answer (libnatpmp
// resends after 250 ms, 500 ms, ...).
inline constexpr int kNatPmpWaitMs = 1'500;

std::unique_ptr<GatewayClient> make_natpmp_client();

}  // namespace zc::portmap
