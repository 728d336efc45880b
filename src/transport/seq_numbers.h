// Wrap-around arithmetic of the transport's number spaces: 31-bit packet and
// ACK sequence numbers, 29-bit message numbers.
#pragma once

#include <cstdint>

namespace zc::transport {

inline constexpr int32_t kMaxSeqNo = 0x7FFFFFFF;
// Two sequence numbers further apart than this are taken to straddle the wrap.
inline constexpr int32_t kSeqNoThreshold = 0x3FFFFFFF;
inline constexpr int32_t kMaxMsgNo = 0x1FFFFFFF;

// Differences are taken modulo 2^32, so no input overflows, not even a word
// from the wire that is not a 31-bit number (those are refused on arrival;
// here they only must not be undefined behaviour).
inline int32_t seq_diff(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

// Order of a and b: positive when a comes after b (across the wrap too).
inline int32_t seq_compare(int32_t a, int32_t b) {
  const int32_t d = seq_diff(a, b);
  return (d < kSeqNoThreshold && d > -kSeqNoThreshold) ? d : seq_diff(b, a);
}

// How many numbers lie from a to b, both included.
inline int32_t seq_count(int32_t a, int32_t b) {
  const uint32_t ua = static_cast<uint32_t>(a), ub = static_cast<uint32_t>(b);
  return static_cast<int32_t>(a <= b ? ub - ua + 1u : ub - ua + 0x80000001u);
}

// Signed distance from a to b (positive when b comes after a).
inline int32_t seq_offset(int32_t a, int32_t b) {
  const int32_t d = seq_diff(a, b);
  if (d < kSeqNoThreshold && d > -kSeqNoThreshold) return seq_diff(b, a);
  return static_cast<int32_t>(static_cast<uint32_t>(b) - static_cast<uint32_t>(a) - 0x80000000u);
}

inline bool is_seq_no(int32_t s) { return s >= 0; }
inline bool is_msg_no(int32_t m) { return m >= 0 && m <= kMaxMsgNo; }

inline int32_t seq_next(int32_t s) {
  return static_cast<int32_t>((uint32_t(s) + 1u) & 0x7FFFFFFFu);
}
inline int32_t seq_prev(int32_t s) {
  return static_cast<int32_t>((uint32_t(s) - 1u) & 0x7FFFFFFFu);
}
// s advanced by n >= 0 places.
inline int32_t seq_next(int32_t s, int32_t n) {
  return static_cast<int32_t>((static_cast<uint32_t>(s) + static_cast<uint32_t>(n)) & 0x7FFFFFFFu);
}

inline int32_t ack_next(int32_t a) { return seq_next(a); }

// The sending buffer's next message number: 1 after the last usable one, so
// neither 0 nor kMaxMsgNo is ever used.
inline int32_t msg_next(int32_t m) {
  const int32_t n = m + 1;
  return n >= kMaxMsgNo ? 1 : n;
}

}  // namespace zc::transport
