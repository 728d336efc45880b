// A receive unit: one preallocated packet of the receive queue's pool. The
// receive worker reads a datagram straight into a free unit; the connection's
// receive buffer keeps the unit (borrowing it) until the application has read it.
#pragma once

#include <atomic>

#include "transport/packet.h"

namespace zc::transport {

struct CRecvUnit {
  static constexpr int kFree = 0;
  static constexpr int kInUse = 1;    // holds a packet the application has not read
  static constexpr int kDropped = 3;  // holds a packet of a message the sender dropped

  // The payload points into the pool's payload area for this unit. Its length
  // is the received payload length while the unit is in use.
  CUdtPacket m_packet;
  std::atomic<int> m_flag{kFree};
};

}  // namespace zc::transport
