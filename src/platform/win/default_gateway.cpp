#include "platform/default_gateway.h"

namespace zc::platform {

// The Windows build has no port-mapping clients to hand a gateway to, so it
// names none (and links no routing-table library for it).
std::optional<uint32_t> default_ipv4_gateway() { return std::nullopt; }

}  // namespace zc::platform
