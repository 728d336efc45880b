/*
 * Puts a lock around the sender's range set and turns the receiver's set into report words. The
 * sender's length is copied into an atomic under the lock after a change, so it can be read
 * without locking.
 */
#include "transport/loss_lists.h"

namespace zc::transport {

int CSendLossList::insert(int32_t s1, int32_t s2) {
  std::lock_guard<std::mutex> g(m_lock);
  const int added = m_set.insert(s1, s2);
  m_length.store(m_set.length(), std::memory_order_release);
  return added;
}

void CSendLossList::remove(int32_t s) {
  std::lock_guard<std::mutex> g(m_lock);
  if (m_set.empty()) return;
  m_set.erase(m_set.first(), s);
  m_length.store(m_set.length(), std::memory_order_release);
}

int32_t CSendLossList::pop_first() {
  // This unlocked check may be out of date, so first() is asked again under the lock and a
  // negative answer erases nothing.
  if (m_length.load(std::memory_order_acquire) == 0) return -1;
  std::lock_guard<std::mutex> g(m_lock);
  const int32_t s = m_set.first();
  if (s >= 0) m_set.erase(s, s);
  m_length.store(m_set.length(), std::memory_order_release);
  return s;
}

void CRecvLossList::encode(int32_t* array, int& len, int limit) const {
  len = 0;
  m_set.for_each_range([&](int32_t start, int32_t end) {
    if (start == end) {
      if (len + 1 > limit) return false;
      array[len++] = start;
    } else {
      // A range is written whole or not at all: 3 and 5..7 become 3, 0x80000005, 7, but a limit of
      // 2 leaves just the 3.
      if (len + 2 > limit) return false;
      array[len++] = static_cast<int32_t>(static_cast<uint32_t>(start) | 0x80000000u);
      array[len++] = end;
    }
    return true;
  });
}

}  // namespace zc::transport
