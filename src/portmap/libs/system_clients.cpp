#include "portmap/gateway_client.h"
#include "portmap/libs/natpmp_client.h"
#include "portmap/libs/upnp_client.h"

namespace zc::portmap {

// NAT-PMP first: one datagram to the gateway, answered (or refused) at once;
// UPnP's discovery listens for a second.
GatewayClients system_gateway_clients() {
  GatewayClients out;
  out.push_back(make_natpmp_client());
  out.push_back(make_upnp_client());
  return out;
}

}  // namespace zc::portmap
