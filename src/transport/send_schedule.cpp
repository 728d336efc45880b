#include "transport/send_schedule.h"

#include <cstring>

#include "transport/notify.h"
#include "transport/seq_numbers.h"

namespace zc::transport {
namespace {

// The first packet of a probe pair: new data whose number ends in four zero
// bits; the receiver times the gap to the next one.
bool probe_first(const CSendSlot& s) { return (s.packet.seq_no() & 0xF) == 0; }

}  // namespace

CSendSchedule::CSendSchedule(platform::AutoResetEvent* window_event, CPortTimer* timer)
    : m_window_event(window_event), m_timer(timer) {}

// Each move in the heap goes through here, so that m_heap_loc matches the node's slot; remove_()
// finds a node by it without searching.
void CSendSchedule::place(int pos, CSendNode* node) {
  m_heap[static_cast<size_t>(pos)] = node;
  node->m_heap_loc = pos;
}

void CSendSchedule::sift_up(int pos) {
  CSendNode* node = m_heap[static_cast<size_t>(pos)];
  while (pos > 0) {
    const int parent = (pos - 1) / 2;
    CSendNode* p = m_heap[static_cast<size_t>(parent)];
    if (p->m_timestamp <= node->m_timestamp) break;
    place(pos, p);
    pos = parent;
  }
  place(pos, node);
}

// Swaps with the earlier of the two children, or the parent would end up later than one of them.
// Position 1, for example, has children 3 and 4.
void CSendSchedule::sift_down(int pos) {
  CSendNode* node = m_heap[static_cast<size_t>(pos)];
  for (;;) {
    int child = pos * 2 + 1;
    if (child > m_last) break;
    if (child + 1 <= m_last && m_heap[static_cast<size_t>(child + 1)]->m_timestamp <
                                   m_heap[static_cast<size_t>(child)]->m_timestamp)
      ++child;
    CSendNode* c = m_heap[static_cast<size_t>(child)];
    if (node->m_timestamp <= c->m_timestamp) break;
    place(pos, c);
    pos = child;
  }
  place(pos, node);
}

// A socket already on the heap keeps its time and counts as success; false means the heap is full.
// The window event is set only when this entry is the sole one, as the worker waits on it only
// while the heap is empty.
bool CSendSchedule::insert(uint64_t ts, CConnection* u, bool wake) {
  CSendNode* n = &u->m_send_node;
  if (n->m_heap_loc >= 0) return true;
  if (m_last + 1 >= kCapacity) return false;
  n->m_timestamp = ts;
  ++m_last;
  place(m_last, n);
  sift_up(m_last);
  if (wake && n->m_heap_loc == 0) {
    m_timer->wake();
    if (m_last == 0) m_window_event->set();
  }
  return true;
}

void CSendSchedule::remove_(CConnection* u) {
  CSendNode* n = &u->m_send_node;
  const int pos = n->m_heap_loc;
  if (pos < 0) return;
  n->m_heap_loc = -1;
  CSendNode* last = m_heap[static_cast<size_t>(m_last)];
  m_heap[static_cast<size_t>(m_last)] = nullptr;
  --m_last;
  if (pos > m_last) return;  // it was the last entry
  place(pos, last);
  // The entry moved into the gap may come from another branch, so it can be earlier than its new
  // parent as well as later than its new children.
  if (pos > 0 && m_heap[static_cast<size_t>((pos - 1) / 2)]->m_timestamp > last->m_timestamp)
    sift_up(pos);
  else
    sift_down(pos);
}

void CSendSchedule::update(CConnection* u, bool reschedule) {
  std::lock_guard<std::mutex> lock(m_lock);
  CSendNode* n = &u->m_send_node;
  if (n->m_heap_loc >= 0) {
    if (!reschedule) return;
    if (n->m_heap_loc == 0) {
      // Time 1 is due at once, and 0 is left to mean an empty heap in next_time(). No stored time
      // is below 1, so the head can change in place without sifting.
      n->m_timestamp = 1;
      m_timer->wake();
      return;
    }
    remove_(u);
  }
  insert(1, u);
}

int CSendSchedule::pop(sockaddr_storage& addr, CUdtPacket& packet) {
  CSendSlot slot;
  if (pop_due(CPortTimer::read_ticks(), &slot, 1) != 1) return -1;
  addr = slot.addr;
  std::memcpy(packet.m_header, slot.packet.m_header, sizeof packet.m_header);
  packet.set_payload(slot.packet.payload(), slot.packet.length());
  return 1;
}

int CSendSchedule::pop_due(uint64_t now, CSendSlot* out, int max) {
  if (max > kMaxBatch) max = kMaxBatch;
  std::lock_guard<std::mutex> lock(m_lock);
  m_in_flight_count = 0;
  int n = 0;
  while (n < max && m_last >= 0) {
    CSendNode* head = m_heap[0];
    if (head->m_timestamp > now) break;
    CConnection* u = head->m_conn;
    // The last slot is kept for the second packet of a probe pair.
    if (n == max - 1 && max > 1 && !(n > 0 && out[n - 1].conn == u && probe_first(out[n - 1])))
      break;
    remove_(u);
    if (!u->m_connected.load(std::memory_order_acquire) ||
        u->m_broken.load(std::memory_order_acquire))
      continue;
    uint64_t ts = 0;
    CSendSlot& slot = out[n];
    const int payload = u->pack_data(slot.packet, ts);
    if (ts > 0) insert(ts, u, false);
    if (payload <= 0) continue;
    slot.addr = u->m_peer_addr;
    slot.conn = u;
    if (!in_flight(u)) m_in_flight[static_cast<size_t>(m_in_flight_count++)] = u;
    ++n;
  }
  return n;
}

bool CSendSchedule::in_flight(const CConnection* u) const {
  for (int i = 0; i < m_in_flight_count; ++i)
    if (m_in_flight[static_cast<size_t>(i)] == u) return true;
  return false;
}

void CSendSchedule::sent() {
  unlock_then_notify_all(m_lock, m_in_flight_done, [this] { m_in_flight_count = 0; });
}

void CSendSchedule::sent_batch(const CSendSlot* slots, int n) {
  // Still in flight here, so every socket is alive; new data goes out in
  // sequence order, retransmissions never move the mark back.
  for (int i = 0; i < n; ++i) {
    const int32_t seq = slots[i].packet.seq_no();
    std::atomic<int32_t>& mark = slots[i].conn->m_sent_seq;
    if (seq_compare(seq, mark.load(std::memory_order_relaxed)) > 0)
      mark.store(seq, std::memory_order_release);
    // A socket's packets lie next to each other: once per run.
    if (i + 1 == n || slots[i + 1].conn != slots[i].conn) slots[i].conn->on_batch_sent();
  }
  sent();
}

// Packing happens under this same lock, so once u is off the heap the worker cannot put it back
// while this waits. The send worker must not call it for a socket of its own unsent batch, as it
// would wait for itself.
void CSendSchedule::remove(CConnection* u) {
  std::unique_lock<std::mutex> lock(m_lock);
  remove_(u);
  m_in_flight_done.wait(lock, [&] { return !in_flight(u); });
}

uint64_t CSendSchedule::next_time() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_last < 0 ? 0 : m_heap[0]->m_timestamp;
}

int CSendSchedule::size() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_last + 1;
}

}  // namespace zc::transport
