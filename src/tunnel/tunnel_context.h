// What the tunnel needs from the session: the local ids, the cloud socket and
// the session status, the machine table's direct sockets and path marks, the
// framing's send_packet, and a clock. The session implements it; tests fake it.
#pragma once

#include <cstdint>
#include <span>

#include "protocol/frame.h"
#include "protocol/packet.h"

namespace zc::tunnel {

class TunnelContext {
 public:
  virtual ~TunnelContext() = default;

  // The ids every new message's header gets (m_user_id, m_machine_id).
  virtual protocol::MsgIds ids() = 0;
  // Whether a session exists at all (the pump idles without one).
  virtual bool has_session() = 0;
  // The session status (6: logged in with the address list acknowledged).
  virtual int status() = 0;
  // The cloud socket, or -1 when there is none.
  virtual int cloud_socket() = 0;

  // The machine's connected direct socket, 0 when it has none (socket_of).
  virtual uint32_t socket_of(uint64_t machine) = 0;
  // Whether the transport still reports the socket connected.
  virtual bool socket_connected(uint32_t socket) = 0;
  // Bytes the socket takes now without waiting (on the path send_packet will
  // take for a tunnel message); negative when it can take nothing.
  virtual int64_t send_room(int socket) = 0;
  // The transport's room signal, a writable event. The list subscribes its
  // wake-up once; after want_room(socket), the hook runs once (on a
  // transport thread; it must neither block nor call back) when room frees
  // on that socket. want_room false: no signal will come, and the caller
  // looks again on its own. By default there is none.
  using RoomHook = void (*)(void* arg);
  virtual int subscribe_room(RoomHook hook, void* arg) {
    (void)hook;
    (void)arg;
    return -1;
  }
  // Returns once the hook is not running and will not run again.
  virtual void unsubscribe_room(int token) { (void)token; }
  virtual bool want_room(int socket) {
    (void)socket;
    return false;
  }
  // send_packet of the session: relay choice, whole-message send, log lines.
  virtual protocol::SendResult send_packet(int socket, protocol::MsgBytes message) = 0;
  // Several whole messages in order on one socket (the messages of one local
  // read, or of a re-send). A session may hand a run of them to the transport
  // in one call when they take the direct path, so they fill whole transport
  // packets instead of ending each message with a short one; by default each
  // goes through send_packet.
  virtual void send_packets(int socket, std::span<const protocol::MsgBytes> messages) {
    for (protocol::MsgBytes m : messages) send_packet(socket, m);
  }

  // Path marks of the machine table. When the path changed they call back
  // CRdpConnectionList::on_path_changed, after releasing the table's lock.
  virtual void set_path_nat(uint64_t machine) = 0;
  virtual void set_path_ts(uint64_t machine) = 0;

  // Microseconds of a monotonic clock (the pump's timers and the windows' stamps).
  virtual uint64_t now_us() = 0;
};

}  // namespace zc::tunnel
