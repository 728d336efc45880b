#include "transport/send_schedule.h"

#include "transport/notify.h"

namespace zc::transport {

CSendSchedule::CSendSchedule(platform::AutoResetEvent* window_event, CPortTimer* timer)
    : m_window_event(window_event), m_timer(timer) {}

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

bool CSendSchedule::insert(uint64_t ts, CConnection* u) {
  CSendNode* n = &u->m_send_node;
  if (n->m_heap_loc >= 0) return true;
  if (m_last + 1 >= kCapacity) return false;
  n->m_timestamp = ts;
  ++m_last;
  place(m_last, n);
  sift_up(m_last);
  if (n->m_heap_loc == 0) {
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
      n->m_timestamp = 1;
      m_timer->wake();
      return;
    }
    remove_(u);
  }
  insert(1, u);
}

int CSendSchedule::pop(sockaddr_storage& addr, CUdtPacket& packet) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_last < 0) return -1;
  CSendNode* head = m_heap[0];
  if (head->m_timestamp > CPortTimer::read_ticks()) return -1;
  CConnection* u = head->m_conn;
  remove_(u);
  if (!u->m_connected.load(std::memory_order_acquire) ||
      u->m_broken.load(std::memory_order_acquire))
    return -1;
  uint64_t ts = 0;
  if (u->pack_data(packet, ts) <= 0) return -1;
  if (ts > 0) insert(ts, u);
  addr = u->m_peer_addr;
  m_in_flight = u;
  return 1;
}

void CSendSchedule::sent() {
  unlock_then_notify_all(m_lock, m_in_flight_done, [this] { m_in_flight = nullptr; });
}

void CSendSchedule::remove(CConnection* u) {
  std::unique_lock<std::mutex> lock(m_lock);
  remove_(u);
  m_in_flight_done.wait(lock, [&] { return m_in_flight != u; });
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
