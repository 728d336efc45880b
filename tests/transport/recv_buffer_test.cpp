#include "transport/recv_buffer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace zc::transport {
namespace {

// Units lent by a real pool, filled as the receive worker would fill them.
class Units {
 public:
  explicit Units(int payload_size = 64) { pool.init(32, payload_size, AF_INET); }
  CRecvUnit* take(const std::string& bytes, uint32_t msgno = 1) {
    CRecvUnit* u = pool.take_free_unit();
    if (u == nullptr) return nullptr;
    bytes.copy(u->m_packet.payload(), bytes.size());
    u->m_packet.set_length(static_cast<int>(bytes.size()));
    u->m_packet.set_msg_word(msgno);
    return u;
  }

  CUnitPool pool;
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
  Units units;
  CRecvBuffer buf(&units.pool, 8);
  CRecvUnit* first = units.take("first");
  ASSERT_EQ(buf.put(first, 0), 0);
  CRecvUnit* again = units.take("again");
  ASSERT_NE(again, first);
  EXPECT_EQ(buf.put(again, 0), -1);
  EXPECT_EQ(first->m_flag.load(), CRecvUnit::kInUse);
  EXPECT_EQ(again->m_flag.load(), CRecvUnit::kFree);
  EXPECT_EQ(units.pool.used_units(), 1);
  buf.advance_ack(1);
  EXPECT_EQ(read_all(buf), "first");
}

TEST(RecvBuffer, OnlyAcknowledgedBytesAreReadable) {
  g_state_changes = 0;
  Units units;
  CRecvBuffer buf(&units.pool, 8, &count_state_change);
  EXPECT_EQ(buf.free_slots(), 7);
  ASSERT_EQ(buf.put(units.take("aaaa"), 0), 0);
  ASSERT_EQ(buf.put(units.take("bbbbbb"), 1), 0);
  ASSERT_EQ(buf.put(units.take("cc"), 3), 0);  // beyond a gap
  EXPECT_EQ(buf.readable_bytes(), 0);
  EXPECT_EQ(buf.readable_units(), 0);
  EXPECT_EQ(read_all(buf), "");
  EXPECT_EQ(buf.put(units.take("x"), 7), -1);  // no slot that far

  buf.advance_ack(2);
  EXPECT_EQ(g_state_changes, 1);
  EXPECT_EQ(buf.readable_units(), 2);
  EXPECT_EQ(buf.free_slots(), 5);
  EXPECT_EQ(buf.readable_bytes(), 10);
  EXPECT_EQ(read_all(buf), "aaaabbbbbb");
  EXPECT_EQ(buf.readable_bytes(), 0);
  EXPECT_EQ(units.pool.used_units(), 1);  // the unit beyond the gap is still held
  // It now sits one slot past the acknowledged position.
  ASSERT_EQ(buf.put(units.take("dd"), 0), 0);
  buf.advance_ack(2);
  EXPECT_EQ(read_all(buf), "ddcc");
  EXPECT_EQ(units.pool.used_units(), 0);
}

// Reads smaller than a unit leave it in place and continue at the notch.
TEST(RecvBuffer, PartialReadsAdvanceTheNotch) {
  Units units;
  CRecvBuffer buf(&units.pool, 8);
  const std::string data = "0123456789abcdefghijKLMNOPQRST";
  std::vector<CRecvUnit*> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(units.take(data.substr(static_cast<size_t>(i) * 10, 10)));
    ASSERT_EQ(buf.put(held.back(), i), 0);
  }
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
    EXPECT_EQ(units.pool.used_units(), s.in_use_after) << s.bytes;
  }
  for (CRecvUnit* u : held) EXPECT_EQ(u->m_flag.load(), CRecvUnit::kFree);
}

TEST(RecvBuffer, DropMarksTheMessagesUnitsNotYetAcknowledged) {
  Units units;
  CRecvBuffer buf(&units.pool, 8);
  CRecvUnit* readable = units.take("a", 5);
  buf.put(readable, 0);
  buf.advance_ack(1);
  // A unit stays the pool's next free one until a buffer keeps it.
  CRecvUnit* first = units.take("b", kMsgFirst | 5);
  buf.put(first, 0);
  CRecvUnit* other = units.take("c", 6);
  buf.put(other, 1);
  CRecvUnit* farthest = units.take("d", kMsgLast | 5);
  buf.put(farthest, 4);  // the farthest held unit counts too
  buf.drop_message(5);
  EXPECT_EQ(readable->m_flag.load(), CRecvUnit::kInUse);  // already the reader's
  EXPECT_EQ(first->m_flag.load(), CRecvUnit::kDropped);
  EXPECT_EQ(other->m_flag.load(), CRecvUnit::kInUse);
  EXPECT_EQ(farthest->m_flag.load(), CRecvUnit::kDropped);
  EXPECT_EQ(units.pool.used_units(), 4);
}

// A message the peer asked to drop may leave slots that are acknowledged but
// were never filled: reading steps over them.
TEST(RecvBuffer, ReadSkipsAcknowledgedSlotsThatNeverArrived) {
  Units units;
  CRecvBuffer buf(&units.pool, 8);
  buf.put(units.take("head"), 0);
  buf.put(units.take("tail"), 2);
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
  Units units;
  CRecvUnit* a = units.take("a");
  CRecvUnit* b = nullptr;
  {
    CRecvBuffer buf(&units.pool, 8);
    buf.put(a, 0);
    b = units.take("b");
    buf.put(b, 3);
    buf.advance_ack(1);
    EXPECT_EQ(units.pool.used_units(), 2);
  }
  EXPECT_EQ(units.pool.used_units(), 0);
  EXPECT_EQ(a->m_flag.load(), CRecvUnit::kFree);
  EXPECT_EQ(b->m_flag.load(), CRecvUnit::kFree);
}

// The receive worker takes units, stores and acknowledges them while the
// application reads in odd-sized pieces; units return to the pool as read.
TEST(RecvBuffer, ConcurrentStoreAcknowledgeAndRead) {
  constexpr int kPackets = 20000;
  Units units(32);
  CRecvBuffer buf(&units.pool, 32);
  std::string expected;
  for (int i = 0; i < kPackets; ++i)
    expected += std::string(static_cast<size_t>(1 + i % 32), static_cast<char>('a' + i % 26));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto in_time = [&] { return std::chrono::steady_clock::now() < deadline; };

  std::thread worker([&] {
    size_t pos = 0;
    for (int i = 0; i < kPackets && in_time();) {
      if (buf.free_slots() < 1) {
        std::this_thread::yield();
        continue;
      }
      const int len = 1 + i % 32;
      CRecvUnit* u = units.take(expected.substr(pos, static_cast<size_t>(len)));
      if (u == nullptr) {
        std::this_thread::yield();
        continue;
      }
      if (buf.put(u, 0) != 0) break;
      buf.advance_ack(1);
      pos += static_cast<size_t>(len);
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
  EXPECT_EQ(units.pool.used_units(), 0);
  EXPECT_LE(units.pool.total_units(), 64);  // free slots bound what is held
}

}  // namespace
}  // namespace zc::transport
