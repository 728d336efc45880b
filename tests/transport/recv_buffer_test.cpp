#include "transport/recv_buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

namespace zc::transport {
namespace {

// A fixed set of units with their own payload bytes, as the receive queue lends them.
class Units {
 public:
  explicit Units(int count, int capacity = 64)
      : m_units(static_cast<size_t>(count)),
        m_storage(static_cast<size_t>(count), std::string(static_cast<size_t>(capacity), '\0')) {
    for (size_t i = 0; i < m_units.size(); ++i) m_units[i].m_payload = m_storage[i].data();
  }
  CUnit* fill(int i, const std::string& bytes, int32_t msgno = 1) {
    CUnit& u = m_units[static_cast<size_t>(i)];
    bytes.copy(u.m_payload, bytes.size());
    u.m_length = static_cast<int>(bytes.size());
    u.m_msgno_word = msgno;
    return &u;
  }
  CUnit& operator[](int i) { return m_units[static_cast<size_t>(i)]; }
  int size() const { return static_cast<int>(m_units.size()); }

 private:
  std::deque<CUnit> m_units;
  std::vector<std::string> m_storage;
};

std::string read_all(CRecvBuffer& buf, int chunk = 1000) {
  std::string out(static_cast<size_t>(chunk), '\0');
  const int n = buf.read(out.data(), chunk);
  out.resize(static_cast<size_t>(n));
  return out;
}

int g_state_changes = 0;
void count_state_change() { ++g_state_changes; }

TEST(RecvBuffer, DuplicatePutKeepsTheFirstCopy) {
  CUnitCount pool;
  Units units(2);
  CRecvBuffer buf(&pool, 8);
  ASSERT_EQ(buf.put(units.fill(0, "first"), 0), 0);
  EXPECT_EQ(buf.put(units.fill(1, "again"), 0), -1);
  EXPECT_EQ(units[0].m_flag.load(), kUnitHeld);
  EXPECT_EQ(units[1].m_flag.load(), kUnitFree);
  EXPECT_EQ(pool.in_use(), 1);
  buf.advance_ack(1);
  EXPECT_EQ(read_all(buf), "first");
}

TEST(RecvBuffer, OnlyAcknowledgedBytesAreReadable) {
  g_state_changes = 0;
  CUnitCount pool;
  Units units(4);
  CRecvBuffer buf(&pool, 8, &count_state_change);
  EXPECT_EQ(buf.free_slots(), 7);
  ASSERT_EQ(buf.put(units.fill(0, "aaaa"), 0), 0);
  ASSERT_EQ(buf.put(units.fill(1, "bbbbbb"), 1), 0);
  ASSERT_EQ(buf.put(units.fill(2, "cc"), 3), 0);  // beyond a gap
  EXPECT_EQ(buf.readable_bytes(), 0);
  EXPECT_EQ(buf.readable_units(), 0);
  EXPECT_EQ(read_all(buf), "");
  EXPECT_EQ(buf.put(units.fill(3, "x"), 7), -1);  // no slot that far

  buf.advance_ack(2);
  EXPECT_EQ(g_state_changes, 1);
  EXPECT_EQ(buf.readable_units(), 2);
  EXPECT_EQ(buf.free_slots(), 5);
  EXPECT_EQ(buf.readable_bytes(), 10);
  EXPECT_EQ(read_all(buf), "aaaabbbbbb");
  EXPECT_EQ(buf.readable_bytes(), 0);
  EXPECT_EQ(pool.in_use(), 1);  // the unit beyond the gap is still held
  // The held unit now sits one slot past the acknowledged position.
  ASSERT_EQ(buf.put(units.fill(3, "dd"), 0), 0);
  buf.advance_ack(2);
  EXPECT_EQ(read_all(buf), "ddcc");
}

// Reads smaller than a unit leave it in place and continue at the notch.
TEST(RecvBuffer, PartialReadsAdvanceTheNotch) {
  CUnitCount pool;
  Units units(3);
  CRecvBuffer buf(&pool, 8);
  const std::string data = "0123456789abcdefghijKLMNOPQRST";
  for (int i = 0; i < 3; ++i) ASSERT_EQ(buf.put(units.fill(i, data.substr(i * 10, 10)), i), 0);
  buf.advance_ack(3);

  struct Step {
    int len;
    std::string bytes;
    int64_t readable_after;
    int in_use_after;
  };
  for (const Step& s : std::vector<Step>{{4, "0123", 26, 3},
                                         {6, "456789", 20, 2},
                                         {3, "abc", 17, 2},
                                         {12, "defghijKLMNO", 5, 1},
                                         {100, "PQRST", 0, 0},
                                         {100, "", 0, 0}}) {
    EXPECT_EQ(read_all(buf, s.len), s.bytes);
    EXPECT_EQ(buf.readable_bytes(), s.readable_after) << s.bytes;
    EXPECT_EQ(pool.in_use(), s.in_use_after) << s.bytes;
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(units[i].m_flag.load(), kUnitFree);
}

TEST(RecvBuffer, DropMarksTheMessagesUnitsNotYetAcknowledged) {
  CUnitCount pool;
  Units units(4);
  CRecvBuffer buf(&pool, 8);
  buf.put(units.fill(0, "a", 5), 0);
  buf.advance_ack(1);
  buf.put(units.fill(1, "b", static_cast<int32_t>(0xC0000000u) | 5), 0);
  buf.put(units.fill(2, "c", 6), 1);
  buf.put(units.fill(3, "d", 5), 4);  // the farthest held unit counts too
  buf.drop_message(5);
  EXPECT_EQ(units[0].m_flag.load(), kUnitHeld);  // already readable
  EXPECT_EQ(units[1].m_flag.load(), kUnitDropped);
  EXPECT_EQ(units[2].m_flag.load(), kUnitHeld);
  EXPECT_EQ(units[3].m_flag.load(), kUnitDropped);
}

// A message the peer asked to drop may leave slots that are acknowledged but
// were never filled: reading steps over them.
TEST(RecvBuffer, ReadSkipsAcknowledgedSlotsThatNeverArrived) {
  CUnitCount pool;
  Units units(2);
  CRecvBuffer buf(&pool, 8);
  buf.put(units.fill(0, "head"), 0);
  buf.put(units.fill(1, "tail"), 2);
  buf.advance_ack(3);
  EXPECT_EQ(buf.readable_bytes(), 8);
  EXPECT_EQ(read_all(buf, 6), "headta");
  EXPECT_EQ(read_all(buf), "il");
  EXPECT_EQ(buf.readable_units(), 0);

  buf.advance_ack(100);  // whatever the caller asks, never past the read position
  EXPECT_EQ(buf.readable_units(), 7);
  EXPECT_EQ(read_all(buf), "");
}

TEST(RecvBuffer, DestructionReturnsHeldUnitsToThePool) {
  CUnitCount pool;
  Units units(2);
  {
    CRecvBuffer buf(&pool, 8);
    buf.put(units.fill(0, "a"), 0);
    buf.put(units.fill(1, "b"), 3);
    buf.advance_ack(1);
    EXPECT_EQ(pool.in_use(), 2);
  }
  EXPECT_EQ(pool.in_use(), 0);
  EXPECT_EQ(units[0].m_flag.load(), kUnitFree);
  EXPECT_EQ(units[1].m_flag.load(), kUnitFree);
}

// The receive worker stores and acknowledges while the application reads in
// odd-sized pieces; units are reused as soon as they are freed.
TEST(RecvBuffer, ConcurrentStoreAcknowledgeAndRead) {
  constexpr int kPackets = 20000;
  CUnitCount pool;
  Units units(48, 32);
  CRecvBuffer buf(&pool, 32);
  std::string expected;
  for (int i = 0; i < kPackets; ++i)
    expected += std::string(static_cast<size_t>(1 + i % 32), static_cast<char>('a' + i % 26));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto in_time = [&] { return std::chrono::steady_clock::now() < deadline; };

  std::thread worker([&] {
    size_t pos = 0;
    int next_unit = 0;
    for (int i = 0; i < kPackets && in_time();) {
      CUnit& u = units[next_unit];
      if (u.m_flag.load(std::memory_order_acquire) != kUnitFree || buf.free_slots() < 1) {
        std::this_thread::yield();
        continue;
      }
      const int len = 1 + i % 32;
      units.fill(next_unit, expected.substr(pos, static_cast<size_t>(len)));
      if (buf.put(&u, 0) != 0) break;
      buf.advance_ack(1);
      pos += static_cast<size_t>(len);
      next_unit = (next_unit + 1) % units.size();
      ++i;
    }
  });
  std::string got;
  std::string chunk(45, '\0');
  while (got.size() < expected.size() && in_time()) {
    const int n = buf.read(chunk.data(), 1 + static_cast<int>(got.size() % 45));
    if (n == 0) std::this_thread::yield();
    got.append(chunk, 0, static_cast<size_t>(n));
  }
  worker.join();
  EXPECT_EQ(got, expected);
  EXPECT_EQ(pool.in_use(), 0);
}

}  // namespace
}  // namespace zc::transport
