// UPnP IGD (WANIPConnection) through libminiupnpc: SSDP discovery on the LAN,
// then SOAP calls to the router's control URL.
#pragma once

#include "portmap/gateway_client.h"

namespace zc::portmap {

// How long discovery listens for the router's answer.
inline constexpr int kUpnpDiscoverMs = 1'000;

std::unique_ptr<GatewayClient> make_upnp_client();

}  // namespace zc::portmap
