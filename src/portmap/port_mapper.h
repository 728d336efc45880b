// Keeps one UDP port of this host mapped on the home router for as long as
// the session lives: asks each gateway client in turn, renews before the
// granted lifetime ends, deletes the mapping at the end. It runs on a thread
// of its own, so an absent or silent gateway never holds up the session.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "portmap/gateway_client.h"

namespace zc::portmap {

// An address that peers can use: the mapping's external address and port.
struct MappedEntry {
  std::string ip;
  uint16_t port = 0;
  bool operator==(const MappedEntry&) const = default;
};

// The entry to post after a change: none when there is no usable mapping.
using MappedEntrySink = std::function<void(const std::optional<MappedEntry>&)>;

struct MapperLimits {
  // Asked of the gateway; it may grant less.
  uint32_t lease_s = 3600;
  // A failed renewal is tried again this soon (and once more just before the
  // lease runs out).
  uint32_t retry_ms = 30'000;
  // A router that granted nothing is asked again this often (silently).
  uint32_t rediscover_ms = 600'000;
};

// The mapper's clock and waits. wait_until returns false once the mapper is
// told to stop (at once when it already was).
class MapperClock {
 public:
  virtual ~MapperClock() = default;
  virtual uint64_t now_ms() = 0;
  virtual bool wait_until(uint64_t deadline_ms) = 0;
};

// The mapper's work from the first request to the deletion; returns when
// `clock` says stop. `sink` hears each change of the postable entry.
void run_port_mapping(uint16_t port, GatewayClients clients, MapperClock& clock,
                      const MappedEntrySink& sink, const MapperLimits& limits = {});

using ClientFactory = std::function<GatewayClients()>;

class PortMapper {
 public:
  // Starts at once; `clients` is called on the mapper's thread.
  PortMapper(uint16_t port, ClientFactory clients, MappedEntrySink sink, MapperLimits limits = {});
  // stop() and join.
  ~PortMapper();
  PortMapper(const PortMapper&) = delete;
  PortMapper& operator=(const PortMapper&) = delete;

  uint16_t port() const { return m_port; }
  // Ends the waits; the thread deletes the mapping (a bounded exchange) and
  // ends. Joined here.
  void stop();

 private:
  class ThreadClock;
  const uint16_t m_port;
  std::mutex m_lock;
  std::condition_variable m_wake;
  bool m_stop = false;
  std::thread m_thread;
};

}  // namespace zc::portmap
