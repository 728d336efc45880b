#include "portmap/port_mapper.h"

#include <algorithm>
#include <chrono>

#include "log/debug_log.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "portmap/external_address.h"

namespace zc::portmap {

namespace {

std::optional<MappedEntry> postable(const GatewayMapping& m) {
  if (!is_public_ipv4(m.external_ip)) return std::nullopt;
  return MappedEntry{m.external_ip, m.external_port};
}

// Logs a grant that differs from the one before (none: the first, or after
// a lapse) and tells the sink when what may be posted changed.
void publish(const GatewayClient& client, const GatewayMapping& m,
             std::optional<GatewayMapping>& before, std::optional<MappedEntry>& posted,
             const MappedEntrySink& sink) {
  const bool same =
      before && before->external_ip == m.external_ip && before->external_port == m.external_port;
  before = m;
  if (same) return;
  const std::optional<MappedEntry> entry = postable(m);
  if (entry) {
    debug_log("port_mapping: %s maps %s:%u to UDP port %u for %u s\n", client.name(),
              m.external_ip.c_str(), m.external_port, m.internal_port, m.lifetime_s);
  } else {
    debug_log(
        "port_mapping: %s maps %s:%u to UDP port %u, but %s is no public address (another NAT "
        "before the router): not posted\n",
        client.name(), m.external_ip.c_str(), m.external_port, m.internal_port,
        m.external_ip.c_str());
  }
  if (entry == posted) return;
  posted = entry;
  sink(posted);
}

}  // namespace

void run_port_mapping(uint16_t port, GatewayClients clients, MapperClock& clock,
                      const MappedEntrySink& sink, const MapperLimits& limits) {
  GatewayClient* active = nullptr;
  std::optional<GatewayMapping> granted;
  // An absent router is asked again now and then (it may have been
  // restarting), and said so once.
  for (bool logged = false; !active;) {
    std::string reasons;
    for (auto& c : clients) {
      if (!clock.wait_until(0)) return;  // stopped meanwhile
      granted = c->map(port, limits.lease_s);
      if (granted) {
        active = c.get();
        break;
      }
      reasons += reasons.empty() ? "" : ", ";
      reasons += std::string(c->name()) + ": " + c->last_error();
    }
    if (active) break;
    if (clients.empty()) {
      debug_log("port_mapping: no gateway mapped UDP port %u (no mapping client in this build)\n",
                port);
      return;
    }
    if (!logged) {
      debug_log("port_mapping: no gateway mapped UDP port %u (%s)\n", port, reasons.c_str());
      logged = true;
    }
    if (!clock.wait_until(clock.now_ms() + limits.rediscover_ms)) return;
  }
  std::optional<MappedEntry> posted;
  std::optional<GatewayMapping> before;
  publish(*active, *granted, before, posted, sink);
  GatewayMapping last = *granted;
  bool held = true;  // the gateway still holds `last`, as far as we know
  uint64_t expiry = 0;
  uint64_t due = 0;
  const auto granted_now = [&](uint64_t now) {
    if (last.lifetime_s == 0) {
      due = expiry = UINT64_MAX;  // kept until deleted
      return;
    }
    const uint64_t life_ms = uint64_t{last.lifetime_s} * 1000;
    expiry = now + life_ms;
    due = now + life_ms / 2;
  };
  granted_now(clock.now_ms());
  while (clock.wait_until(due)) {
    const std::optional<GatewayMapping> renewed = active->map(port, limits.lease_s);
    const uint64_t now = clock.now_ms();
    if (renewed) {
      if (!held) debug_log("port_mapping: %s maps UDP port %u again\n", active->name(), port);
      held = true;
      last = *renewed;
      publish(*active, last, before, posted, sink);
      granted_now(now);
      continue;
    }
    if (held && now >= expiry) {
      debug_log("port_mapping: %s did not renew UDP port %u (%s): the mapping lapsed\n",
                active->name(), port, active->last_error().c_str());
      held = false;
      before.reset();
      if (posted) {
        posted.reset();
        sink(posted);
      }
    }
    // Retried soon; while the lease lasts, once more in its last second.
    due = now + limits.retry_ms;
    if (held) {
      const uint64_t last_try = expiry > 1000 ? expiry - 1000 : expiry;
      due = std::min(due, now < last_try ? last_try : expiry);
    }
  }
  if (!held) return;
  if (active->unmap(last)) {
    debug_log("port_mapping: %s mapping of UDP port %u deleted\n", active->name(), port);
  } else {
    debug_log("port_mapping: %s did not confirm deleting UDP port %u (%s)\n", active->name(), port,
              active->last_error().c_str());
  }
}

class PortMapper::ThreadClock final : public MapperClock {
 public:
  explicit ThreadClock(PortMapper& owner) : m_owner(owner) {}
  uint64_t now_ms() override { return platform::now_us() / 1000; }
  bool wait_until(uint64_t deadline_ms) override {
    std::unique_lock<std::mutex> lock(m_owner.m_lock);
    for (;;) {
      if (m_owner.m_stop) return false;
      const uint64_t now = now_ms();
      if (now >= deadline_ms) return true;
      // Bounded slices: a far deadline (a permanent lease) still rechecks.
      const uint64_t slice = std::min<uint64_t>(deadline_ms - now, 60'000);
      m_owner.m_wake.wait_for(lock, std::chrono::milliseconds(slice));
    }
  }

 private:
  PortMapper& m_owner;
};

PortMapper::PortMapper(uint16_t port, ClientFactory clients, MappedEntrySink sink,
                       MapperLimits limits)
    : m_port(port) {
  m_thread = std::thread([this, clients = std::move(clients), sink = std::move(sink), limits] {
    platform::set_thread_name("zc-portmap");
    ThreadClock clock(*this);
    run_port_mapping(m_port, clients(), clock, sink, limits);
  });
}

PortMapper::~PortMapper() { stop(); }

void PortMapper::stop() {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_stop = true;
  }
  m_wake.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

}  // namespace zc::portmap
