#include "portmap/gateway_client.h"

namespace zc::portmap {

// A build without the mapping libraries asks no gateway.
GatewayClients system_gateway_clients() { return {}; }

}  // namespace zc::portmap
