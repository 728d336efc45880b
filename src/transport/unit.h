// What the receive buffer needs of a receive-queue unit and of the pool that owns it.
#pragma once

#include <atomic>
#include <cstdint>

namespace zc::transport {

// Unit states: free for the next datagram, held by a receive buffer, or held
// for a message the sender asked to drop.
inline constexpr int kUnitFree = 0;
inline constexpr int kUnitHeld = 1;
inline constexpr int kUnitDropped = 3;

// One received data packet in host order with its payload in place. The flag
// is written by the receive worker and by the reading application thread.
struct CUnit {
  int32_t m_seqno = 0;       // data header word 0
  int32_t m_msgno_word = 0;  // data header word 1: boundary, in-order flag, message number
  char* m_payload = nullptr;
  int m_length = 0;  // payload bytes
  std::atomic<int> m_flag{kUnitFree};

  int32_t msgno() const { return m_msgno_word & 0x1FFFFFFF; }
};

// The pool's count of units in use, raised by the receive worker when a buffer
// keeps a unit and lowered by the application thread when it reads it.
class CUnitCount {
 public:
  void acquire() { m_in_use.fetch_add(1, std::memory_order_relaxed); }
  void release() { m_in_use.fetch_sub(1, std::memory_order_relaxed); }
  int in_use() const { return m_in_use.load(std::memory_order_relaxed); }

 private:
  std::atomic<int> m_in_use{0};
};

}  // namespace zc::transport
