// Received packets in sequence order, held in the receive queue's units until read.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "transport/state_hook.h"
#include "transport/unit_pool.h"

namespace zc::transport {

// The receive worker stores and acknowledges; one application thread at a
// time (under the connection's receive lock) reads. Only units up to the
// acknowledged position are readable.
class CRecvBuffer {
 public:
  // `pool` lends the units and counts the ones held; it outlives the buffer.
  CRecvBuffer(CUnitPool* pool, int size, StateChangeHook on_state_change = nullptr);
  ~CRecvBuffer();
  CRecvBuffer(const CRecvBuffer&) = delete;
  CRecvBuffer& operator=(const CRecvBuffer&) = delete;

  // Receive worker: keeps `unit` `offset` slots past the acknowledged
  // position; -1 when the slot is taken (a duplicate) or out of range.
  int put(CRecvUnit* unit, int offset);

  // Application: copies at most `len` acknowledged bytes; returns the count.
  int read(char* data, int len);

  // Receive worker: makes `len` more slots readable.
  void advance_ack(int len);

  // Slots still free for new packets.
  int free_slots() const { return m_size - 1 - readable_units(); }
  int readable_units() const;
  // Acknowledged bytes not yet read.
  int64_t readable_bytes() const { return m_readable_bytes.load(std::memory_order_acquire); }

  // Receive worker: marks the held, not yet acknowledged units of message `msgno`.
  void drop_message(int32_t msgno);

  int size() const { return m_size; }

 private:
  int wrap(int pos) const { return pos >= m_size ? pos - m_size : pos; }

  const int m_size;
  CUnitPool* const m_pool;
  const StateChangeHook m_on_state_change;
  std::unique_ptr<std::atomic<CRecvUnit*>[]> m_units;

  std::atomic<int> m_start{0};     // written by the reader
  std::atomic<int> m_last_ack{0};  // written by the receive worker
  int m_max_pos = 0;               // receive worker only
  int m_notch = 0;                 // reader only
  std::atomic<int64_t> m_readable_bytes{0};
};

}  // namespace zc::transport
