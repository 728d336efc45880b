#pragma once
// Local sockets of removed tunnels, held shut for a while before they close.
//
// A tunnel's id on the wire is its local socket handle, and the system hands
// a closed handle's number to the next socket it opens. Late messages for a
// removed tunnel (data and acknowledgements the peer sent before it saw the
// disconnect) would then land in the tunnel that took the number. Holding the
// handle open, shut for sending so that the local peer sees the end, keeps
// the number out of use until such messages have stopped coming.
#include <cstddef>
#include <cstdint>
#include <deque>

#include "platform/tcp_socket.h"

namespace zc::tunnel {

class CRetiredSockets {
 public:
  // Longer than a peer takes to act on a disconnect, including what its send
  // window re-sends meanwhile.
  static constexpr uint64_t kHoldUs = 10'000'000;
  // Beyond this many the oldest closes early: the handles are a process-wide
  // resource shared with the desktop side's own sockets.
  static constexpr size_t kMaxHeld = 256;

  CRetiredSockets() = default;
  CRetiredSockets(const CRetiredSockets&) = delete;
  CRetiredSockets& operator=(const CRetiredSockets&) = delete;
  ~CRetiredSockets() { close_all(); }

  // `reset`: the local peer reads a reset instead of the end of the stream.
  void retire(platform::TcpSocket s, uint64_t now_us, bool reset = false);
  void close_due(uint64_t now_us);
  void close_all();
  size_t size() const { return m_held.size(); }

 private:
  struct Held {
    platform::TcpSocket socket;
    uint64_t close_at;
  };
  std::deque<Held> m_held;  // in retirement order, so in close order
};

}  // namespace zc::tunnel
