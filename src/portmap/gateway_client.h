// One way of asking the home router for a UDP port mapping (NAT-PMP, UPnP
// IGD). Each call does its own bounded wait; none throws.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zc::portmap {

// What the gateway granted: its external address and port, forwarded to the
// asking host's `internal_port`, for `lifetime_s` seconds (0: until deleted).
struct GatewayMapping {
  std::string external_ip;
  uint16_t external_port = 0;
  uint16_t internal_port = 0;
  uint32_t lifetime_s = 0;
};

class GatewayClient {
 public:
  virtual ~GatewayClient() = default;
  // "natpmp", "upnp": the word the log lines use.
  virtual const char* name() const = 0;
  // Asks for (or renews) external port `port` to the host's `port`. None when
  // the gateway is absent, silent or refused; last_error() then says why.
  virtual std::optional<GatewayMapping> map(uint16_t port, uint32_t lifetime_s) = 0;
  // Deletes a mapping this client made; false when the gateway did not confirm.
  virtual bool unmap(const GatewayMapping& mapping) = 0;
  virtual std::string last_error() const = 0;
};

using GatewayClients = std::vector<std::unique_ptr<GatewayClient>>;

// The clients this build has, in the order they are tried (the quick one
// first); empty where the build has none.
GatewayClients system_gateway_clients();

}  // namespace zc::portmap
