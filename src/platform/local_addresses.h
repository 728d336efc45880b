// The machine's own IPv4 addresses, which a host posts to the cloud.
#pragma once

#include <string>
#include <vector>

namespace zc::platform {

// Dotted texts of every IPv4 address of the machine's interfaces, loopback
// included; empty when the system cannot list them.
std::vector<std::string> local_ipv4_addresses();

}  // namespace zc::platform
