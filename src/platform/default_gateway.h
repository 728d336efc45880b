// The IPv4 router of the machine's default route: the gateway a port mapping
// is asked of.
#pragma once

#include <cstdint>
#include <optional>

namespace zc::platform {

// The default route's gateway in network byte order; none when the machine has
// no default route (or the system cannot tell).
std::optional<uint32_t> default_ipv4_gateway();

}  // namespace zc::platform
