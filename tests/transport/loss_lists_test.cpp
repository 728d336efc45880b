/*
 * Exercises the sender's and the receiver's lists of lost sequence numbers, which store runs as
 * ranges and work in a number space that wraps from 0x7FFFFFFF to 0. The send list is judged by
 * the count each insert reports and by draining it in order. The receive list is judged by lookups
 * and by the words it encodes for a loss report, both before and after removals have split or
 * trimmed its ranges.
 */
#include "transport/loss_lists.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace zc::transport {
namespace {

// Marks a word as the start of a range whose end is the next word. Sequence numbers stop at
// 0x7FFFFFFF, so the top bit is free for this.
constexpr int32_t kRange = static_cast<int32_t>(0x80000000u);

struct SendCase {
  const char* name;
  std::vector<std::pair<int32_t, int32_t>> inserts;
  std::vector<int> added;  // what each insert reports
  std::vector<int32_t> popped;
};

class SendLossListMerge : public testing::TestWithParam<SendCase> {};

TEST_P(SendLossListMerge, CountsNewNumbersAndPopsInOrder) {
  const SendCase& c = GetParam();
  CSendLossList list(1024);
  for (size_t i = 0; i < c.inserts.size(); ++i)
    EXPECT_EQ(list.insert(c.inserts[i].first, c.inserts[i].second), c.added[i]) << i;
  EXPECT_EQ(list.length(), static_cast<int>(c.popped.size()));
  std::vector<int32_t> popped;
  for (int32_t s = list.pop_first(); s != -1; s = list.pop_first()) popped.push_back(s);
  EXPECT_EQ(popped, c.popped);
  EXPECT_EQ(list.length(), 0);
}

// An insert reports only numbers not yet held. In BridgesTwo, 9 to 15 is seven numbers, but 10 and
// 14 are already there, so it adds 5 and leaves one run. In Wrap, 0x7FFFFFFE to 1 is four numbers,
// and 0 to 2 then adds just 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, SendLossListMerge,
    testing::Values(
        SendCase{"Overlap", {{10, 12}, {11, 14}}, {3, 2}, {10, 11, 12, 13, 14}},
        SendCase{"Adjacent", {{10, 11}, {12, 12}, {8, 9}}, {2, 1, 2}, {8, 9, 10, 11, 12}},
        SendCase{"Covered", {{10, 14}, {11, 13}, {10, 14}}, {5, 0, 0}, {10, 11, 12, 13, 14}},
        SendCase{
            "BridgesTwo", {{10, 10}, {14, 14}, {9, 15}}, {1, 1, 5}, {9, 10, 11, 12, 13, 14, 15}},
        SendCase{"Wrap", {{0x7FFFFFFE, 1}, {0, 2}}, {4, 1}, {0x7FFFFFFE, 0x7FFFFFFF, 0, 1, 2}},
        SendCase{"BeforeHeadAcrossWrap", {{1, 1}, {0x7FFFFFFF, 0}}, {1, 2}, {0x7FFFFFFF, 0, 1}}),
    [](const testing::TestParamInfo<SendCase>& i) { return i.param.name; });

TEST(SendLossList, RemoveDropsEverythingUpToTheAcknowledgement) {
  CSendLossList list(1024);
  list.insert(10, 20);
  list.insert(30, 40);
  // The bound is inclusive: 10 to 20 goes whole and 30 to 40 is cut to 36 to 40, five numbers.
  list.remove(35);
  EXPECT_EQ(list.length(), 5);
  EXPECT_EQ(list.pop_first(), 36);
  list.remove(5);  // older than everything: no change
  EXPECT_EQ(list.length(), 4);
  list.remove(100);
  EXPECT_EQ(list.length(), 0);
  EXPECT_EQ(list.pop_first(), -1);
}

TEST(RecvLossList, RemovesSplitFindsAndEncodes) {
  CRecvLossList list(25600);
  EXPECT_EQ(list.first(), -1);
  list.insert(10, 10);
  list.insert(12, 15);
  list.insert(20, 30);
  EXPECT_EQ(list.length(), 16);
  EXPECT_TRUE(list.remove(13));
  EXPECT_FALSE(list.remove(13));
  EXPECT_FALSE(list.remove(11));
  // The list now holds 10, 12, 14 to 15 and 20 to 30. One held number in the span is enough, here
  // 15, while 16 to 19 lies wholly in a gap.
  EXPECT_TRUE(list.find(15, 19));
  EXPECT_FALSE(list.find(16, 19));
  EXPECT_FALSE(list.find(31, 40));

  struct Limit {
    int limit;
    std::vector<int32_t> words;
  };
  const std::vector<int32_t> all = {10, 12, kRange | 14, 15, kRange | 20, 30};
  // The limit counts words, and a range needs two. With 5, four words are used and 20 to 30 no
  // longer fits, so it is left out whole rather than cut; with 3, the same happens to 14 to 15.
  for (const Limit& l : std::vector<Limit>{{100, all},
                                           {6, all},
                                           {5, {10, 12, kRange | 14, 15}},
                                           {3, {10, 12}},
                                           {1, {10}},
                                           {0, {}}}) {
    std::vector<int32_t> out(8, -7);
    int len = -1;
    list.encode(out.data(), len, l.limit);
    out.resize(static_cast<size_t>(len));
    EXPECT_EQ(out, l.words) << "limit " << l.limit;
  }

  list.remove(10, 12);
  EXPECT_EQ(list.first(), 14);
  list.remove(25, 40);
  std::vector<int32_t> out(8);
  int len = 0;
  list.encode(out.data(), len, 8);
  out.resize(static_cast<size_t>(len));
  EXPECT_EQ(out, (std::vector<int32_t>{kRange | 14, 15, kRange | 20, 24}));
}

TEST(RecvLossList, EncodesARangeAcrossTheWrap) {
  CRecvLossList list(64);
  // Six numbers across the wrap stay one range, so the end word, 2, is smaller than the start.
  list.insert(0x7FFFFFFD, 2);
  list.insert(4, 4);
  std::vector<int32_t> out(4);
  int len = 0;
  list.encode(out.data(), len, 4);
  out.resize(static_cast<size_t>(len));
  EXPECT_EQ(out, (std::vector<int32_t>{kRange | 0x7FFFFFFD, 2, 4}));
}

}  // namespace
}  // namespace zc::transport
