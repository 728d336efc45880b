// Wrap-around arithmetic of the 31-bit sequence and ACK number spaces.
#pragma once

#include <cstdint>

namespace zc::transport {

inline constexpr int32_t kMaxSeqNo = 0x7FFFFFFF;
inline constexpr int32_t kSeqNoThreshold = 0x3FFFFFFF;

// Negative when a comes before b, positive when after, across the wrap.
inline int32_t seq_compare(int32_t a, int32_t b) {
  const int32_t d = a - b;
  return (d < kSeqNoThreshold && d > -kSeqNoThreshold) ? d : b - a;
}

// Count of numbers from a to b inclusive.
inline int32_t seq_count(int32_t a, int32_t b) {
  if (a <= b) return b - a + 1;
  return static_cast<int32_t>(static_cast<uint32_t>(b) - static_cast<uint32_t>(a) + 0x80000001u);
}

// Signed distance from a to b.
inline int32_t seq_offset(int32_t a, int32_t b) {
  const int32_t d = b - a;
  if (d < kSeqNoThreshold && d > -kSeqNoThreshold) return d;
  return d < 0 ? d + kMaxSeqNo + 1 : d - kMaxSeqNo - 1;
}

inline int32_t seq_next(int32_t s) { return s == kMaxSeqNo ? 0 : s + 1; }
inline int32_t seq_prev(int32_t s) { return s == 0 ? kMaxSeqNo : s - 1; }
inline int32_t seq_next(int32_t s, int32_t n) {
  return kMaxSeqNo - s >= n ? s + n : s - kMaxSeqNo + n - 1;
}

inline int32_t ack_next(int32_t a) { return a == kMaxSeqNo ? 0 : a + 1; }

}  // namespace zc::transport
