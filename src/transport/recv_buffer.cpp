/*
 * Runs a ring of unit pointers between the receive worker and a reader. put fills slots ahead of
 * m_last_ack, advance_ack moves that position over them, and read copies from m_start up to it,
 * returning finished units to the pool. Each side stores just its own index, with release, and
 * loads the other's with acquire. One slot stays unused so that equal indexes mean empty rather
 * than full.
 */
#include "transport/recv_buffer.h"

#include <cstring>

#include "transport/seq_numbers.h"

namespace zc::transport {

CRecvBuffer::CRecvBuffer(CUnitPool* pool, int size, StateChangeHook on_state_change)
    : m_size(size > 1 ? size : 2),
      m_pool(pool),
      m_on_state_change(on_state_change),
      m_units(std::make_unique<std::atomic<CRecvUnit*>[]>(static_cast<size_t>(m_size))) {
  for (int i = 0; i < m_size; ++i) m_units[i].store(nullptr, std::memory_order_relaxed);
}

CRecvBuffer::~CRecvBuffer() {
  for (int i = 0; i < m_size; ++i) {
    CRecvUnit* u = m_units[i].load(std::memory_order_acquire);
    if (u) m_pool->release(u);
  }
}

int CRecvBuffer::readable_units() const {
  // With 8 slots, a start of 6 and an acknowledged position of 2, d is -4 and the result is 4.
  const int d =
      m_last_ack.load(std::memory_order_acquire) - m_start.load(std::memory_order_acquire);
  return d >= 0 ? d : d + m_size;
}

int CRecvBuffer::put(CRecvUnit* unit, int offset) {
  // The bound keeps the slot short of the reader's position and the sum below twice m_size, so the
  // single subtraction in wrap is enough. A concurrent read can only raise free_slots().
  if (unit == nullptr || offset < 0 || offset >= free_slots()) return -1;
  std::atomic<CRecvUnit*>& slot =
      m_units[wrap(m_last_ack.load(std::memory_order_relaxed) + offset)];
  if (offset > m_max_pos) m_max_pos = offset;
  if (slot.load(std::memory_order_acquire) != nullptr) return -1;
  m_pool->mark_used(unit);
  slot.store(unit, std::memory_order_release);
  return 0;
}

int CRecvBuffer::read(char* data, int len) {
  int p = m_start.load(std::memory_order_relaxed);
  const int last_ack = m_last_ack.load(std::memory_order_acquire);
  int left = len;
  while (p != last_ack && left > 0) {
    CRecvUnit* u = m_units[p].load(std::memory_order_acquire);
    if (u == nullptr) {
      // Acknowledged but never received: the peer asked to drop that message.
      p = wrap(p + 1);
      m_notch = 0;
      continue;
    }
    // m_notch counts the bytes already taken from the first unit. Reading 400 of 1000 bytes leaves
    // the unit in its slot with m_notch at 400, and the next call continues there.
    const int avail = u->m_packet.length() - m_notch;
    const int n = avail < left ? avail : left;
    std::memcpy(data, u->m_packet.payload() + m_notch, static_cast<size_t>(n));
    data += n;
    left -= n;
    if (n < avail) {
      m_notch += n;
      break;
    }
    m_units[p].store(nullptr, std::memory_order_relaxed);
    m_pool->release(u);
    p = wrap(p + 1);
    m_notch = 0;
  }
  m_readable_bytes.fetch_sub(len - left, std::memory_order_relaxed);
  // Published last, so the worker counts these slots as free only after they have been emptied.
  m_start.store(p, std::memory_order_release);
  return len - left;
}

void CRecvBuffer::advance_ack(int len) {
  // Never past the read position, whatever the caller computed from the wire.
  if (len > free_slots()) len = free_slots();
  if (len <= 0) return;
  int pos = m_last_ack.load(std::memory_order_relaxed);
  int64_t bytes = 0;
  // Empty slots add no bytes but still become readable positions, which read steps over.
  for (int i = 0; i < len; ++i, pos = wrap(pos + 1)) {
    const CRecvUnit* u = m_units[pos].load(std::memory_order_relaxed);
    if (u) bytes += u->m_packet.length();
  }
  // The bytes are added before the new position is published; otherwise a reader could subtract
  // them first and drive the count negative.
  m_readable_bytes.fetch_add(bytes, std::memory_order_relaxed);
  m_last_ack.store(pos, std::memory_order_release);
  // Offsets are relative to the acknowledged position: a furthest offset of 5 becomes 2 after
  // advancing by 3.
  m_max_pos = m_max_pos > len ? m_max_pos - len : 0;
  if (m_on_state_change) m_on_state_change();
}

void CRecvBuffer::drop_message(int32_t msgno) {
  // Acknowledged units belong to the reader now; a stream reader delivers
  // them whatever their flag, so only the ones still ahead are marked.
  msgno &= kMaxMsgNo;
  int pos = m_last_ack.load(std::memory_order_relaxed);
  // m_max_pos is an offset, not a count, so the scan includes it.
  for (int i = 0; i <= m_max_pos; ++i, pos = wrap(pos + 1)) {
    CRecvUnit* u = m_units[pos].load(std::memory_order_relaxed);
    if (u && u->m_packet.msg_no() == msgno) m_pool->mark_used(u, CRecvUnit::kDropped);
  }
}

}  // namespace zc::transport
