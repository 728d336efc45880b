#include "transport/seq_range_set.h"

#include <algorithm>
#include <bit>

#include "transport/seq_numbers.h"

namespace zc::transport {
namespace {

// s - n with the sequence wrap, for 0 <= n <= kMaxSeqNo.
int32_t seq_back(int32_t s, int32_t n) { return s >= n ? s - n : s - n + kMaxSeqNo + 1; }

// Calls op(word index, mask) for the bits [a, b) of a linear bit array.
template <typename Op>
void for_words(int a, int b, Op&& op) {
  while (a < b) {
    const int bit = a & 63;
    const int n = std::min(64 - bit, b - a);
    const uint64_t mask = (n == 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1) << bit;
    op(a >> 6, mask);
    a += n;
  }
}

// The same for `n` bits from `pos` of a ring of `size` bits, wrapping at its end.
template <typename Op>
void for_ring_words(int pos, int n, int size, Op&& op) {
  const int end = pos + n;
  if (end <= size) {
    for_words(pos, end, op);
  } else {
    for_words(pos, size, op);
    for_words(0, end - size, op);
  }
}

}  // namespace

CSeqRangeSet::CSeqRangeSet(int capacity)
    : m_capacity(capacity < 1              ? 1
                 : capacity > kMaxCapacity ? kMaxCapacity
                                           : capacity),
      m_bits((m_capacity + 63) / 64 * 64),
      m_words(static_cast<size_t>(m_bits / 64), 0) {}

int CSeqRangeSet::span_of(int32_t s) const { return seq_offset(m_head, s) + 1; }

int32_t CSeqRangeSet::seq_at(int distance) const { return seq_next(m_head, distance); }

int CSeqRangeSet::pos_of(int32_t s) const {
  int p = m_head_pos + seq_offset(m_head, s);
  if (p < 0) p += m_bits;
  if (p >= m_bits) p -= m_bits;
  return p;
}

void CSeqRangeSet::reset(int32_t s1, int32_t s2) {
  m_head = s1;
  m_tail = s2;
  m_head_pos = 0;
  m_length = seq_count(s1, s2);
  set_bits(0, m_length);
}

int CSeqRangeSet::count_bits(int pos, int n) const {
  int c = 0;
  auto op = [&](int w, uint64_t mask) { c += std::popcount(m_words[w] & mask); };
  for_ring_words(pos, n, m_bits, op);
  return c;
}

void CSeqRangeSet::set_bits(int pos, int n) {
  auto op = [&](int w, uint64_t mask) { m_words[w] |= mask; };
  for_ring_words(pos, n, m_bits, op);
}

void CSeqRangeSet::clear_bits(int pos, int n) {
  auto op = [&](int w, uint64_t mask) { m_words[w] &= ~mask; };
  for_ring_words(pos, n, m_bits, op);
}

int CSeqRangeSet::next_bit(int pos, int limit, bool value) const {
  int dist = 0;
  while (limit > 0) {
    const int bit = pos & 63;
    const int n = std::min(64 - bit, limit);
    uint64_t word = value ? m_words[pos >> 6] : ~m_words[pos >> 6];
    word >>= bit;
    if (n < 64) word &= (uint64_t{1} << n) - 1;
    if (word) return dist + std::countr_zero(word);
    dist += n;
    limit -= n;
    pos += n;
    if (pos == m_bits) pos = 0;
  }
  return -1;
}

int CSeqRangeSet::last_set(int pos, int limit) const {
  int dist = 0;
  while (limit > 0) {
    const int bit = pos & 63;
    const int n = std::min(bit + 1, limit);
    uint64_t word = m_words[pos >> 6] << (63 - bit);  // bit `pos` now on top
    if (n < 64) word &= ~uint64_t{0} << (64 - n);
    if (word) return dist + std::countl_zero(word);
    dist += n;
    limit -= n;
    pos -= n;
    if (pos < 0) pos += m_bits;
  }
  return -1;
}

// Every range is placed by its offsets from the head, never by comparing its
// ends one by one: on the circle of numbers, "after the head" and "before the
// last allowed number" do not make a range that lies between them when the
// range spans more than a quarter of the space (a loss report from the wire).

int CSeqRangeSet::insert(int32_t s1, int32_t s2) {
  if (s1 < 0 || s2 < 0 || seq_offset(s1, s2) < 0) return 0;
  if (m_length == 0) {
    if (seq_count(s1, s2) > m_capacity) s2 = seq_next(s1, m_capacity - 1);
    reset(s1, s2);
    return m_length;
  }
  int d1 = seq_offset(m_head, s1), d2 = seq_offset(m_head, s2);
  if (d2 < d1) return 0;
  const int lowest = seq_offset(m_head, m_tail) - (m_capacity - 1);  // <= 0
  if (d1 < lowest) d1 = lowest;
  const int highest = (d1 < 0 ? d1 : 0) + m_capacity - 1;
  if (d2 > highest) d2 = highest;
  if (d1 > d2) return 0;
  s1 = d1 < 0 ? seq_back(m_head, -d1) : seq_next(m_head, d1);
  s2 = d2 < 0 ? seq_back(m_head, -d2) : seq_next(m_head, d2);

  const int p = pos_of(s1);
  const int n = d2 - d1 + 1;
  const int added = n - count_bits(p, n);
  set_bits(p, n);
  m_length += added;
  if (d1 < 0) {
    m_head = s1;
    m_head_pos = p;
  }
  if (seq_offset(m_tail, s2) > 0) m_tail = s2;
  return added;
}

int CSeqRangeSet::erase(int32_t s1, int32_t s2) {
  if (m_length == 0 || s1 < 0 || s2 < 0) return 0;
  int d1 = seq_offset(m_head, s1), d2 = seq_offset(m_head, s2);
  const int span = seq_offset(m_head, m_tail);
  if (d2 < d1 || d2 < 0 || d1 > span) return 0;
  if (d1 < 0) d1 = 0;
  if (d2 > span) d2 = span;
  s1 = seq_next(m_head, d1);
  s2 = seq_next(m_head, d2);

  const int p = pos_of(s1);
  const int n = d2 - d1 + 1;
  const int removed = count_bits(p, n);
  if (removed == 0) return 0;
  clear_bits(p, n);
  m_length -= removed;
  if (m_length == 0) {
    m_head_pos = 0;
    return removed;
  }
  if (s1 == m_head) {
    // Something is left after s2, or the set would be empty.
    const int after = wrap(p + n);
    const int d = next_bit(after, seq_offset(s2, m_tail), true);
    m_head = seq_next(s2, d + 1);
    m_head_pos = wrap(after + d);
  } else if (s2 == m_tail) {
    const int before = p == 0 ? m_bits - 1 : p - 1;
    const int d = last_set(before, seq_offset(m_head, s1));
    m_tail = seq_back(seq_prev(s1), d);
  }
  return removed;
}

bool CSeqRangeSet::contains(int32_t s) const {
  if (m_length == 0 || s < 0) return false;
  const int d = seq_offset(m_head, s);
  if (d < 0 || d > seq_offset(m_head, m_tail)) return false;
  const int p = pos_of(s);
  return (m_words[p >> 6] >> (p & 63)) & 1;
}

bool CSeqRangeSet::any_in(int32_t s1, int32_t s2) const {
  if (m_length == 0 || s1 < 0 || s2 < 0) return false;
  int d1 = seq_offset(m_head, s1), d2 = seq_offset(m_head, s2);
  const int span = seq_offset(m_head, m_tail);
  if (d2 < d1 || d2 < 0 || d1 > span) return false;
  if (d1 < 0) d1 = 0;
  if (d2 > span) d2 = span;
  return count_bits(pos_of(seq_next(m_head, d1)), d2 - d1 + 1) > 0;
}

}  // namespace zc::transport
