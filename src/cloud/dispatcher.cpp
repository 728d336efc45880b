#include "cloud/dispatcher.h"

#include <cstdlib>

#include "log/debug_log.h"

namespace zc::cloud {

bool parse_dispatcher(const std::string& text, Dispatcher& out) {
  const size_t colon = text.rfind(':');
  Dispatcher d;
  d.host = text.substr(0, colon);
  if (colon != std::string::npos) {
    const std::string port = text.substr(colon + 1);
    // The five-digit limit keeps strtoul far from overflow; 65536 still passes here and is refused
    // by the range check below.
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos)
      return false;
    const unsigned long p = std::strtoul(port.c_str(), nullptr, 10);
    if (p == 0 || p > 65535) return false;
    d.port = static_cast<uint16_t>(p);
  }
  if (d.host.empty()) return false;
  // Written only on success, so dispatcher_from_env keeps its defaults after a failed parse.
  out = d;
  return true;
}

std::optional<Dispatcher> dispatcher_from_env() {
  Dispatcher d{kDefaultDispatcherHost, kDispatcherPort};
  const char* env = std::getenv("ZELKORA_CLOUD");
  if (!env || !*env) return d;
  if (!parse_dispatcher(env, d)) {
    debug_log("ZELKORA_CLOUD=%s is not host or host:port; the login fails\n", env);
    return std::nullopt;
  }
  return d;
}

}  // namespace zc::cloud
