#include "platform/default_gateway.h"

#include <cstdio>
#include <cstring>

namespace zc::platform {

namespace {
constexpr unsigned kRouteUp = 0x1;       // RTF_UP
constexpr unsigned kRouteGateway = 0x2;  // RTF_GATEWAY
}  // namespace

// /proc/net/route lists destination, gateway and mask as the kernel keeps
// them (network order printed as one hex word); the default route has
// destination and mask 0. The lowest metric wins, as the kernel's own choice.
std::optional<uint32_t> default_ipv4_gateway() {
  std::FILE* f = std::fopen("/proc/net/route", "re");
  if (!f) return std::nullopt;
  std::optional<uint32_t> best;
  unsigned best_metric = 0;
  char line[256];
  bool header = true;
  while (std::fgets(line, sizeof line, f)) {
    if (header) {
      header = false;
      continue;
    }
    char iface[64];
    unsigned dest = 0, gw = 0, flags = 0, refcnt = 0, use = 0, metric = 0, mask = 0;
    if (std::sscanf(line, "%63s %x %x %x %u %u %u %x", iface, &dest, &gw, &flags, &refcnt, &use,
                    &metric, &mask) != 8)
      continue;
    if (dest != 0 || mask != 0 || gw == 0) continue;
    if ((flags & (kRouteUp | kRouteGateway)) != (kRouteUp | kRouteGateway)) continue;
    if (!best || metric < best_metric) {
      best = gw;
      best_metric = metric;
    }
  }
  std::fclose(f);
  return best;
}

}  // namespace zc::platform
