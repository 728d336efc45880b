// One tunnelled desktop connection: a local TCP socket joined to a remote
// machine, with its two windows.
#pragma once

#include <cstdint>

#include "tunnel/window_queue.h"

namespace zc::tunnel {

struct RdpConnection {
  RdpConnection(uint64_t remote_machine, uint32_t local_socket, uint32_t remote_socket,
                uint32_t direct_socket, uint64_t now)
      : rem_id(remote_machine),
        last_active(now),
        socket_lcl(local_socket),
        socket_rem(remote_socket),
        recv_window(now),
        usock(direct_socket),
        request_sent(now) {}

  bool established() const { return socket_rem != 0; }

  // How a tunnel ends without losing what it accepted. kFinishing: the local
  // peer ended its stream; the tunnel goes on until the far side acknowledged
  // everything sent, and only then says it is closing. kDraining: the tunnel is
  // over on the wire; the listener writes what arrived to the local socket,
  // then shuts it.
  enum class Ending : uint8_t { kNone, kFinishing, kDraining };

  uint64_t rem_id;
  uint64_t last_active;  // µs: last message from the peer, or creation
  uint8_t active = 1;    // a message arrived within the last 5 s
  uint32_t socket_lcl;   // the local TCP socket, this side's id of the tunnel
  uint32_t socket_rem;   // the peer's id; 0 until it answered
  CSendWindowQueue send_window;
  CRecvWindowQueue recv_window;
  uint32_t usock;  // the machine's direct transport socket, 0 for none
  // Left out of the listener's poll set because its sending window was full;
  // an acknowledgement that frees room wakes the listener.
  bool paused = false;
  // Set when the record left the table; holders of a reference stop using it.
  bool removed = false;
  Ending ending = Ending::kNone;
  uint64_t ending_since = 0;  // µs
  // Data it accepted will not reach its destination: the local socket ends
  // with a reset, never a clean end of stream.
  bool lost = false;
  // µs: when the client side last sent the connection request (while the
  // peer has not answered it).
  uint64_t request_sent;
};

}  // namespace zc::tunnel
