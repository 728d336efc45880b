// One tunnelled desktop connection: a local TCP socket joined to a remote
// machine, with its two windows.
#pragma once

#include <atomic>
#include <cstdint>

#include "tunnel/window_queue.h"

namespace zc::tunnel {

struct RdpConnection {
  RdpConnection(uint64_t machine, uint32_t local, uint32_t remote, uint32_t direct, uint64_t now)
      : rem_id(machine),
        socket_lcl(local),
        created_us(now),
        last_active(now),
        socket_rem(remote),
        recv_window(now),
        usock(direct),
        request_sent(now) {}

  bool established() const { return socket_rem.load(std::memory_order_acquire) != 0; }

  // How a tunnel ends without losing what it accepted. kFinishing: the local
  // peer ended its stream; the tunnel goes on until the far side acknowledged
  // everything sent, and only then says it is closing. kDraining: the tunnel is
  // over on the wire; the I/O thread writes what arrived to the local socket,
  // then shuts it.
  enum class Ending : uint8_t { kNone, kFinishing, kDraining };

  // Fixed for the record's life.
  const uint64_t rem_id;
  const uint32_t socket_lcl;  // the local TCP socket, this side's id of the tunnel
  const uint64_t created_us;

  // Written by the threads that receive (under the table lock for state
  // changes) and read by the tunnel's I/O thread without it: atomics.
  std::atomic<uint64_t> last_active;  // µs: last message from the peer, or creation
  std::atomic<uint8_t> active{1};     // a message arrived within the last 5 s
  std::atomic<uint32_t> socket_rem;   // the peer's id; 0 until it answered
  CSendWindowQueue send_window;
  CRecvWindowQueue recv_window;
  std::atomic<uint32_t> usock;  // the machine's direct transport socket, 0 for none
  // Left out of the I/O thread's read set because its sending window was
  // full; an acknowledgement that frees room wakes the I/O thread.
  std::atomic<bool> paused{false};
  // Set when the record left the table; holders of a reference stop using it.
  std::atomic<bool> removed{false};
  // Work for the I/O thread, marked by the receiving threads: an
  // acknowledgement may be due.
  std::atomic<bool> ack_wanted{false};
  // Changed under the table lock, read by the I/O thread without it.
  std::atomic<Ending> ending{Ending::kNone};
  std::atomic<uint64_t> ending_since{0};  // µs
  // Data it accepted will not reach its destination: the local socket ends
  // with a reset, never a clean end of stream.
  std::atomic<bool> lost{false};
  // Set by the removal: the I/O thread retires the local socket with a reset.
  bool reset_on_close = false;
  // µs: when the client side last sent the connection request (while the
  // peer has not answered it). The I/O thread's alone.
  uint64_t request_sent;
};

}  // namespace zc::tunnel
