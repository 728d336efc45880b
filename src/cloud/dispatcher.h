// Where every login and QR request starts: the cloud dispatcher.
#pragma once

#include <cstdint>
#include <string>

namespace zc::cloud {

inline constexpr const char* kDefaultDispatcherHost = "dispatch.zelkora.net";
inline constexpr uint16_t kDispatcherPort = 9990;

struct Dispatcher {
  std::string host;
  uint16_t port = kDispatcherPort;
};

// ZELKORA_CLOUD ("host" or "host:port") when set and valid, else the default.
Dispatcher dispatcher_from_env();
// Parses "host" or "host:port"; false for an empty host or a bad port.
bool parse_dispatcher(const std::string& text, Dispatcher& out);

}  // namespace zc::cloud
