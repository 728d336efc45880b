// One gateway client of the library against the lab's router:
//   lab_portmap natpmp|upnp PORT HOLD_MS
// asks for PORT, prints "mapped ip=A port=P lifetime=S" (or "failed reason=..."),
// holds the mapping HOLD_MS, deletes it and prints "deleted ok=0|1".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/thread.h"
#include "portmap/libs/natpmp_client.h"
#include "portmap/libs/upnp_client.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: lab_portmap natpmp|upnp PORT HOLD_MS\n");
    return 2;
  }
  std::unique_ptr<zc::portmap::GatewayClient> c;
  if (std::strcmp(argv[1], "natpmp") == 0) c = zc::portmap::make_natpmp_client();
  if (std::strcmp(argv[1], "upnp") == 0) c = zc::portmap::make_upnp_client();
  if (!c) return 2;
  const auto port = static_cast<uint16_t>(std::atoi(argv[2]));
  const auto m = c->map(port, 600);
  if (!m) {
    std::printf("failed reason=%s\n", c->last_error().c_str());
    return 1;
  }
  std::printf("mapped ip=%s port=%u lifetime=%u\n", m->external_ip.c_str(), m->external_port,
              m->lifetime_s);
  std::fflush(stdout);
  zc::platform::sleep_ms(static_cast<uint32_t>(std::atoi(argv[3])));
  const bool ok = c->unmap(*m);
  std::printf("deleted ok=%d%s%s\n", ok ? 1 : 0,
              ok ? "" : " reason=", ok ? "" : c->last_error().c_str());
  return ok ? 0 : 1;
}
