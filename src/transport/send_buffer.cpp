/*
 * Cuts application messages into fixed-size blocks held in a ring, hands them out for sending and
 * keeps each one until it is acknowledged. Three positions move around the ring in the same
 * direction: append() fills blocks and advances `last`, next_block() advances `current` up to
 * `last`, and drop_acked() advances `first`. block_at() goes back to a block that is still held,
 * for a retransmission. The count and the index of the first block change together under
 * m_count_lock, while the positions themselves are atomics.
 */
#include "transport/send_buffer.h"

#include <cstring>

#include "platform/clock.h"
#include "transport/packet.h"
#include "transport/seq_numbers.h"

namespace zc::transport {

// A block size below 1 becomes 1, because append() divides by it. The block count also sets the
// size of each area that grow() adds later.
CSendBuffer::CSendBuffer(int blocks, int block_size, StateChangeHook on_state_change)
    : m_block_size(block_size > 0 ? block_size : 1),
      m_on_state_change(on_state_change),
      m_area_blocks(blocks > 0 ? blocks : kInitialBlocks) {
  m_areas = make_area(m_area_blocks);
  m_last_area = m_areas.get();
  Block* blk = m_areas->m_blocks.get();
  blk[m_area_blocks - 1].m_next = blk;  // close the ring
  m_total = m_area_blocks;
  m_first.store(blk, std::memory_order_relaxed);
  m_current.store(blk, std::memory_order_relaxed);
  m_last.store(blk, std::memory_order_relaxed);
}

CSendBuffer::~CSendBuffer() {
  // Areas form a chain of owners; unlink iteratively so a long chain cannot overflow the stack.
  std::unique_ptr<Area> a = std::move(m_areas);
  while (a) a = std::move(a->m_next);
}

// The last block's m_next stays null here: the constructor closes it into a ring, and grow() links
// it into the existing one.
std::unique_ptr<CSendBuffer::Area> CSendBuffer::make_area(int blocks) const {
  auto area = std::make_unique<Area>();
  area->m_payload = std::make_unique<char[]>(static_cast<size_t>(blocks) * m_block_size);
  area->m_blocks = std::make_unique<Block[]>(blocks);
  Block* blk = area->m_blocks.get();
  for (int i = 0; i < blocks; ++i) {
    blk[i].m_data = area->m_payload.get() + static_cast<size_t>(i) * m_block_size;
    blk[i].m_next = i + 1 < blocks ? &blk[i + 1] : nullptr;
  }
  return area;
}

void CSendBuffer::grow() {
  auto area = make_area(m_area_blocks);
  Block* head = area->m_blocks.get();
  Block* tail = head + (m_area_blocks - 1);
  // Splice in right after the free position: only the application thread
  // touches the free part of the ring, so the other positions never see a
  // half-linked block.
  Block* last = m_last.load(std::memory_order_relaxed);
  tail->m_next = last->m_next;
  last->m_next = head;
  m_last_area->m_next = std::move(area);
  m_last_area = m_last_area->m_next.get();
  m_total += m_area_blocks;
}

// Copies the bytes, so the caller may reuse `data` on return. With blocks of 1000, a length of
// 2500 gives three packets of 1000, 1000 and 500 under one message number; the first carries
// kMsgFirst and the third kMsgLast. A message that fits one block carries both. The ring grows
// while the new total would reach m_total, so one block stays free and `last` never runs into
// `first`: with 32 blocks and 30 used, adding 2 already grows it.
void CSendBuffer::append(const char* data, int len, int ttl_ms) {
  if (len <= 0) return;
  const int packets = len / m_block_size + (len % m_block_size != 0 ? 1 : 0);
  while (packets + used_blocks() >= m_total) grow();

  const uint64_t now = zc::platform::now_us();
  Block* b = m_last.load(std::memory_order_relaxed);
  for (int i = 0; i < packets; ++i) {
    const int offset = i * m_block_size;
    const int n = len - offset < m_block_size ? len - offset : m_block_size;
    std::memcpy(b->m_data, data + offset, static_cast<size_t>(n));
    b->m_length = n;
    b->m_msgno = m_next_msgno;
    if (i == 0) b->m_msgno |= static_cast<int32_t>(kMsgFirst);
    if (i == packets - 1) b->m_msgno |= static_cast<int32_t>(kMsgLast);
    b->m_origin_time = now;
    b->m_ttl = ttl_ms;
    b = b->m_next;
  }
  // Count first: once `last` moves the blocks may be sent and acknowledged at
  // once, and an acknowledgement must never find them uncounted.
  {
    std::lock_guard<std::mutex> g(m_count_lock);
    m_count += packets;
  }
  // The release pairs with the acquire in next_block(), which makes the filled block visible
  // before the position that exposes it.
  m_last.store(b, std::memory_order_release);
  m_next_msgno = msg_next(m_next_msgno);
}

int CSendBuffer::next_block(char** data, int32_t& msgno) {
  Block* cur = m_current.load(std::memory_order_relaxed);
  if (cur == m_last.load(std::memory_order_acquire)) return 0;
  *data = cur->m_data;
  msgno = cur->m_msgno;
  m_current.store(cur->m_next, std::memory_order_release);
  return cur->m_length;
}

int CSendBuffer::block_at(char** data, int offset, int32_t& msgno, int& msglen) {
  Block* p = nullptr;
  uint64_t at = 0;
  {
    std::lock_guard<std::mutex> g(m_count_lock);
    if (offset < 0 || offset >= m_count) return 0;
    p = m_first.load(std::memory_order_relaxed);
    at = m_first_index;
  }
  // Indexes count blocks since the start, so they show whether the cursor's block is still held
  // even though blocks are reused. With the first index at 100 and offset 5 the target is 105: a
  // cursor at 103 saves three steps, one at 98 has been released and is ignored.
  const uint64_t target = at + static_cast<uint64_t>(offset);
  if (m_cursor && m_cursor_index >= at && m_cursor_index <= target) {
    p = m_cursor;
    at = m_cursor_index;
  }
  for (; at < target; ++at) p = p->m_next;
  m_cursor = p;
  m_cursor_index = target;

  // Age is cut to whole milliseconds and must exceed the limit: with a limit of 10, 10999 us is
  // still sent and 11000 us is expired. A negative limit never expires.
  if (p->m_ttl >= 0 &&
      (zc::platform::now_us() - p->m_origin_time) / 1000 > static_cast<uint64_t>(p->m_ttl)) {
    // Expired: report the rest of the message so the peer can be told to drop
    // it, and never send its unsent blocks.
    msgno = p->m_msgno & kMaxMsgNo;
    msglen = 1;
    Block* last = m_last.load(std::memory_order_acquire);
    Block* cur = m_current.load(std::memory_order_relaxed);
    bool passed_current = p == cur;
    for (p = p->m_next; p != last && (p->m_msgno & kMaxMsgNo) == msgno; p = p->m_next) {
      ++msglen;
      if (p == cur) passed_current = true;
    }
    // Moves next_block() past the message only if its position lay in the part just walked. The
    // blocks stay counted until drop_acked() releases them.
    if (passed_current) m_current.store(p, std::memory_order_release);
    return -1;
  }
  *data = p->m_data;
  msgno = p->m_msgno;
  return p->m_length;
}

void CSendBuffer::drop_acked(int offset) {
  if (offset <= 0) return;
  {
    std::lock_guard<std::mutex> g(m_count_lock);
    if (offset > m_count) offset = m_count;
    Block* p = m_first.load(std::memory_order_relaxed);
    for (int i = 0; i < offset; ++i) p = p->m_next;
    m_first.store(p, std::memory_order_release);
    m_count -= offset;
    m_first_index += static_cast<uint64_t>(offset);
  }
  // Called after the lock is released, so a hook that asks for used_blocks() does not deadlock.
  if (m_on_state_change) m_on_state_change();
}

int CSendBuffer::used_blocks() const {
  std::lock_guard<std::mutex> g(m_count_lock);
  return m_count;
}

}  // namespace zc::transport
