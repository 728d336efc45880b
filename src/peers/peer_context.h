// What the machine table and its connectors need from the session.
#pragma once

#include <cstdint>

#include "transport/udt.h"

namespace zc::peers {

using transport::UDTSOCKET;

// Connector threads call local_port, session_alive and send_hello without any
// table lock; the table calls relay_peer_ready and on_connector_restarted
// while it holds its lock, and on_peer_synced after releasing it. None of them
// may take the table lock.
class PeerContext {
 public:
  virtual ~PeerContext() = default;
  // The library's one local UDP port.
  virtual uint16_t local_port() const = 0;
  // False once finalisation began.
  virtual bool session_alive() const = 0;
  // One HEARTBEAT_REQU directly on `sock` (send_packet, never the relay).
  virtual void send_hello(UDTSOCKET sock) = 0;
  // The relay client is connected and holds a ready peer entry for the machine.
  virtual bool relay_peer_ready(uint64_t machine_id) = 0;
  // The peer answered on `sock`: the machine's tunnels take it as their socket.
  virtual void on_peer_synced(uint64_t machine_id, UDTSOCKET sock) = 0;
  // The machine's direct socket broke here and its connector started again.
  // The peer may still hold its end of the old path as live (it was stopped,
  // say, while this side timed out) and then never tries with it.
  virtual void on_connector_restarted(uint64_t machine_id) = 0;
};

}  // namespace zc::peers
