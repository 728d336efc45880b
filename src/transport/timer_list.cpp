#include "transport/timer_list.h"

namespace zc::transport {

// A node is linked exactly when it is the head or has a predecessor.
void CTimerList::unlink(CTimerNode* n) {
  if (n->m_prev == nullptr && m_head != n) return;
  if (n->m_prev)
    n->m_prev->m_next = n->m_next;
  else
    m_head = n->m_next;
  if (n->m_next)
    n->m_next->m_prev = n->m_prev;
  else
    m_tail = n->m_prev;
  n->m_prev = n->m_next = nullptr;
}

void CTimerList::update(CConnection* u, uint64_t ts) {
  CTimerNode* n = &u->m_timer_node;
  unlink(n);
  n->m_last_check = ts;
  n->m_prev = m_tail;
  if (m_tail)
    m_tail->m_next = n;
  else
    m_head = n;
  m_tail = n;
}

void CTimerList::remove(CConnection* u) { unlink(&u->m_timer_node); }

}  // namespace zc::transport
