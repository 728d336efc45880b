#include "transport/ack_history.h"

#include <cstddef>
#include <limits>

#include "platform/clock.h"

namespace zc::transport {

CAckHistory::CAckHistory(int size) : m_entries(static_cast<size_t>(size > 1 ? size : 2)) {}

void CAckHistory::store(int32_t ackseq, int32_t dataseq) {
  const int n = static_cast<int>(m_entries.size());
  m_entries[m_head] = Entry{ackseq, dataseq, zc::platform::now_us()};
  m_head = (m_head + 1) % n;
  if (m_head == m_tail) m_tail = (m_tail + 1) % n;
}

int CAckHistory::acknowledge(int32_t ackseq, int32_t& dataseq) {
  return acknowledge(ackseq, dataseq, zc::platform::now_us());
}

int CAckHistory::acknowledge(int32_t ackseq, int32_t& dataseq, uint64_t now) {
  const int n = static_cast<int>(m_entries.size());
  for (int i = m_tail; i != m_head; i = (i + 1) % n) {
    const Entry& e = m_entries[i];
    if (e.m_ackseq != ackseq) continue;
    dataseq = e.m_dataseq;
    // An arrival stamp may lie a hair before the send time read for a very
    // short round trip; that sample is 0, which the caller ignores.
    const uint64_t elapsed = now > e.m_time ? now - e.m_time : 0;
    m_tail = (i + 1) % n;
    if (m_tail == m_head) {
      m_head = m_tail = 0;
      m_entries[0].m_ackseq = -1;
    }
    constexpr uint64_t kMax = std::numeric_limits<int>::max();
    return static_cast<int>(elapsed < kMax ? elapsed : kMax);
  }
  return -1;
}

}  // namespace zc::transport
