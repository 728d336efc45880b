// Wrap-around arithmetic of the transport's number spaces: 31-bit packet and
// ACK sequence numbers, 29-bit message numbers.
#pragma once

#include <cstdint>

namespace zc::transport {

inline constexpr int32_t kMaxSeqNo = 0x7FFFFFFF;
// Two sequence numbers further apart than this are taken to straddle the wrap.
inline constexpr int32_t kSeqNoThreshold = 0x3FFFFFFF;
inline constexpr int32_t kMaxMsgNo = 0x1FFFFFFF;

// Order of a and b: positive when a comes after b (across the wrap too).
inline int32_t seq_compare(int32_t a, int32_t b) {
  const int32_t d = a - b;  // both are non-negative, so this cannot overflow
  return (d < kSeqNoThreshold && d > -kSeqNoThreshold) ? d : b - a;
}

// How many numbers lie from a to b, both included.
inline int32_t seq_count(int32_t a, int32_t b) {
  const uint32_t ua = static_cast<uint32_t>(a), ub = static_cast<uint32_t>(b);
  return static_cast<int32_t>(a <= b ? ub - ua + 1u : ub - ua + 0x80000001u);
}

// Signed distance from a to b (positive when b comes after a).
inline int32_t seq_offset(int32_t a, int32_t b) {
  const int32_t d = a - b;
  if (d < kSeqNoThreshold && d > -kSeqNoThreshold) return b - a;
  return static_cast<int32_t>(static_cast<uint32_t>(b) - static_cast<uint32_t>(a) - 0x80000000u);
}

inline int32_t seq_next(int32_t s) { return s == kMaxSeqNo ? 0 : s + 1; }
inline int32_t seq_prev(int32_t s) { return s == 0 ? kMaxSeqNo : s - 1; }
// s advanced by n >= 0 places.
inline int32_t seq_next(int32_t s, int32_t n) {
  return static_cast<int32_t>((static_cast<uint32_t>(s) + static_cast<uint32_t>(n)) & 0x7FFFFFFFu);
}

inline int32_t ack_next(int32_t a) { return a == kMaxSeqNo ? 0 : a + 1; }

// The sending buffer's next message number: 1 after the last usable one, so
// neither 0 nor kMaxMsgNo is ever used.
inline int32_t msg_next(int32_t m) {
  const int32_t n = m + 1;
  return n >= kMaxMsgNo ? 1 : n;
}

}  // namespace zc::transport
