// The sender's list of sequence numbers to retransmit and the receiver's list
// of sequence numbers known to be missing.
// Threads, locks and their order: README.md in this directory.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "transport/seq_range_set.h"

namespace zc::transport {

// Filled by the receive worker (loss reports, timeouts), drained by the send
// worker; guarded by its own mutex.
class CSendLossList {
 public:
  explicit CSendLossList(int capacity) : m_set(capacity) {}

  // Adds s1..s2, merging with what is there; returns how many numbers were new.
  int insert(int32_t s1, int32_t s2);
  // Removes every number up to and including s.
  void remove(int32_t s);
  // Removes and returns the first number; -1 when empty.
  int32_t pop_first();
  int length() const { return m_length.load(std::memory_order_acquire); }

 private:
  mutable std::mutex m_lock;
  CSeqRangeSet m_set;
  std::atomic<int> m_length{0};  // lets the send worker skip the lock when there is nothing
};

// Receive worker only.
class CRecvLossList {
 public:
  explicit CRecvLossList(int capacity) : m_set(capacity) {}

  // Adds s1..s2; the receiver only adds numbers beyond what it holds.
  void insert(int32_t s1, int32_t s2) { m_set.insert(s1, s2); }
  // Removes one number; whether it was there.
  bool remove(int32_t s) { return m_set.erase(s, s) > 0; }
  void remove(int32_t s1, int32_t s2) { m_set.erase(s1, s2); }
  // Whether any number of s1..s2 is in the list.
  bool find(int32_t s1, int32_t s2) const { return m_set.any_in(s1, s2); }
  int length() const { return m_set.length(); }
  int32_t first() const { return m_set.first(); }

  // Writes the list in loss-report form, at most `limit` words: a single
  // number as it is, a range as its start with bit 31 set and then its end.
  void encode(int32_t* array, int& len, int limit) const;

 private:
  CSeqRangeSet m_set;
};

}  // namespace zc::transport
