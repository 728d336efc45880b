// An ordered set of sequence numbers spanning at most a fixed window: the core
// of both loss lists. One bit per number in a ring indexed by the offset from
// the first number, so work near the head is constant-time and ranges are the
// runs of set bits.
#pragma once

#include <cstdint>
#include <vector>

namespace zc::transport {

class CSeqRangeSet {
 public:
  // Far beyond any flow window this transport negotiates; keeps a window
  // size taken from the wire from sizing the bitmap beyond 2 MiB.
  static constexpr int kMaxCapacity = 1 << 24;

  // At most `capacity` consecutive sequence numbers from the first to the last.
  explicit CSeqRangeSet(int capacity);

  int capacity() const { return m_capacity; }
  int length() const { return m_length; }
  bool empty() const { return m_length == 0; }
  int32_t first() const { return m_length ? m_head : -1; }
  int32_t last() const { return m_length ? m_tail : -1; }

  // Adds s1..s2. What would stretch the set beyond its capacity is left out,
  // keeping the numbers nearest the head. Returns how many numbers were new.
  int insert(int32_t s1, int32_t s2);
  // Removes s1..s2; returns how many were present.
  int erase(int32_t s1, int32_t s2);
  bool contains(int32_t s) const;
  bool any_in(int32_t s1, int32_t s2) const;

  // Calls f(start, end) for each maximal run in order while f returns true.
  template <typename F>
  void for_each_range(F&& f) const {
    if (m_length == 0) return;
    const int span = span_of(m_tail);
    int d = 0;
    while (d < span) {
      const int start = next_bit(wrap(m_head_pos + d), span - d, true);
      if (start < 0) return;
      const int s = d + start;
      const int gap = next_bit(wrap(m_head_pos + s), span - s, false);
      const int len = gap < 0 ? span - s : gap;
      if (!f(seq_at(s), seq_at(s + len - 1))) return;
      d = s + len;
    }
  }

 private:
  int wrap(int pos) const { return pos >= m_bits ? pos - m_bits : pos; }
  // Count of numbers from the head to s inclusive (s not before the head).
  int span_of(int32_t s) const;
  int32_t seq_at(int distance) const;
  int pos_of(int32_t s) const;
  void reset(int32_t s1, int32_t s2);

  // Circular runs of `n` bits from `pos`.
  int count_bits(int pos, int n) const;
  void set_bits(int pos, int n);
  void clear_bits(int pos, int n);
  // Distance from `pos` to the first bit equal to `value` within `limit` bits
  // forwards (or, for last_set, backwards); -1 when none.
  int next_bit(int pos, int limit, bool value) const;
  int last_set(int pos, int limit) const;

  const int m_capacity;
  const int m_bits;  // ring size: the capacity rounded up to whole words
  std::vector<uint64_t> m_words;
  int32_t m_head = 0;
  int32_t m_tail = 0;
  int m_head_pos = 0;
  int m_length = 0;
};

}  // namespace zc::transport
