/*
 * Exercises a bounded set of wrapping sequence numbers through its public calls. One test applies
 * the same random inserts and erases to the set and to a std::set of offsets, then compares return
 * values, ends, membership and, at intervals, the ranges. The other walks a small set through its
 * capacity limit with fixed numbers.
 */
#include "transport/seq_range_set.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <utility>
#include <vector>

#include "transport/seq_numbers.h"

namespace zc::transport {
namespace {

// Maximal runs of an ordered model, in sequence order starting from `base`.
std::vector<std::pair<int32_t, int32_t>> runs_of(const std::set<int>& model, int32_t base) {
  std::vector<std::pair<int32_t, int32_t>> out;
  // Offsets start at 0, so -2 keeps the first one from looking adjacent, and out.back() is never
  // called on an empty vector.
  int prev = -2;
  for (int d : model) {
    if (d == prev + 1)
      out.back().second = seq_next(base, d);
    else
      out.emplace_back(seq_next(base, d), seq_next(base, d));
    prev = d;
  }
  return out;
}

// Random inserts and erases across the sequence wrap, checked against a plain
// set of offsets from a base just before the wrap.
TEST(SeqRangeSet, MatchesAnOrderedSetAcrossTheWrap) {
  const int32_t base = kMaxSeqNo - 150;
  constexpr int kWindow = 300;
  // Wider than the 300-offset window, so the capacity limit, which the model lacks, never cuts an
  // insert short.
  CSeqRangeSet set(320);
  std::set<int> model;
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> pos(0, kWindow - 1), len(0, 20), op(0, 3);

  for (int step = 0; step < 20000; ++step) {
    const int a = pos(rng);
    const int b = std::min(kWindow - 1, a + len(rng));
    const int32_t s1 = seq_next(base, a), s2 = seq_next(base, b);
    if (op(rng) < 2) {
      int added = 0;
      for (int d = a; d <= b; ++d) added += model.insert(d).second;
      ASSERT_EQ(set.insert(s1, s2), added) << "step " << step;
    } else {
      int removed = 0;
      for (int d = a; d <= b; ++d) removed += static_cast<int>(model.erase(d));
      ASSERT_EQ(set.erase(s1, s2), removed) << "step " << step;
    }
    ASSERT_EQ(set.length(), static_cast<int>(model.size()));
    ASSERT_EQ(set.first(), model.empty() ? -1 : seq_next(base, *model.begin()));
    ASSERT_EQ(set.last(), model.empty() ? -1 : seq_next(base, *model.rbegin()));
    const int probe = pos(rng);
    ASSERT_EQ(set.contains(seq_next(base, probe)), model.count(probe) == 1);
    // Comparing whole ranges also catches neighbours left unmerged, which length and contains
    // would not show.
    if (step % 64 == 0) {
      std::vector<std::pair<int32_t, int32_t>> ranges;
      set.for_each_range([&](int32_t s, int32_t e) {
        ranges.emplace_back(s, e);
        return true;
      });
      ASSERT_EQ(ranges, runs_of(model, base)) << "step " << step;
    }
  }
}

// Capacity limits the span from first to last, not the count: with 100..103 left, inserting from
// 97 moves the upper limit down to 104.
TEST(SeqRangeSet, KeepsTheNumbersNearestTheHeadWhenFull) {
  CSeqRangeSet set(8);
  EXPECT_EQ(set.insert(100, 120), 8);  // 100..107
  EXPECT_EQ(set.last(), 107);
  EXPECT_EQ(set.insert(108, 110), 0);
  EXPECT_EQ(set.insert(95, 99), 0);  // 107 - 7 = 100 is the lowest that fits
  EXPECT_EQ(set.erase(104, 107), 4);
  EXPECT_EQ(set.insert(97, 120), 3 + 1);  // 97..99 and 104 (97 + 7)
  EXPECT_EQ(set.first(), 97);
  EXPECT_EQ(set.last(), 104);
  EXPECT_EQ(set.insert(-1, 5), 0);
  EXPECT_EQ(set.insert(10, 9), 0);
}

}  // namespace
}  // namespace zc::transport
