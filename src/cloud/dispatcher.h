// Where every login and QR request starts: the cloud dispatcher.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zc::cloud {

inline constexpr const char* kDefaultDispatcherHost = "dispatch.zelkora.net";
inline constexpr uint16_t kDispatcherPort = 9990;

struct Dispatcher {
  std::string host;
  uint16_t port = kDispatcherPort;
};

// ZELKORA_CLOUD ("host" or "host:port") when set, else the default; nullopt
// (with a log line) when it is set but invalid: a typo must never send the
// credentials to another host.
std::optional<Dispatcher> dispatcher_from_env();
// Parses "host" or "host:port"; false for an empty host or a bad port.
bool parse_dispatcher(const std::string& text, Dispatcher& out);

}  // namespace zc::cloud
