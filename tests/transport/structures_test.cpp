// The queues' single-threaded structures: unit pool growth, the send heap,
// the timer list and the socket hash.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "fake_connection.h"
#include "transport/send_schedule.h"
#include "transport/socket_hash.h"
#include "transport/timer_list.h"
#include "transport/unit_pool.h"

namespace zc::transport {
namespace {

using test::FakeConnection;

std::vector<CRecvUnit*> take_and_mark(CUnitPool& pool, int n) {
  std::vector<CRecvUnit*> units;
  for (int i = 0; i < n; ++i) {
    CRecvUnit* u = pool.take_free_unit();
    if (!u) break;
    pool.mark_used(u);
    units.push_back(u);
  }
  return units;
}

TEST(UnitPool, GrowsByOneBlockOnceMoreThan90PercentAreInUse) {
  CUnitPool pool;
  ASSERT_EQ(pool.init(32, 956, AF_INET), 0);
  auto units = take_and_mark(pool, 28);  // 280 > 288 does not hold
  EXPECT_NE(pool.take_free_unit(), nullptr);
  EXPECT_EQ(pool.total_units(), 32);
  auto more = take_and_mark(pool, 1);  // 29 in use: 290 > 288
  ASSERT_NE(pool.take_free_unit(), nullptr);
  EXPECT_EQ(pool.total_units(), 64);
  EXPECT_EQ(pool.used_units(), 29);

  // Units keep their payload areas, distinct and of the payload size.
  units.insert(units.end(), more.begin(), more.end());
  auto rest = take_and_mark(pool, 35);
  units.insert(units.end(), rest.begin(), rest.end());
  std::vector<char*> areas;
  for (CRecvUnit* u : units) {
    EXPECT_EQ(u->m_packet.length(), 956);
    areas.push_back(u->m_packet.payload());
  }
  std::sort(areas.begin(), areas.end());
  EXPECT_EQ(std::adjacent_find(areas.begin(), areas.end()), areas.end());
}

TEST(UnitPool, AtItsLimitAFullPoolHasNoUnitUntilOneIsReleased) {
  CUnitPool pool;
  pool.set_growth_limit(32);
  ASSERT_EQ(pool.init(32, 100, AF_INET), 0);
  auto units = take_and_mark(pool, 40);
  EXPECT_EQ(units.size(), 32u);
  EXPECT_EQ(pool.take_free_unit(), nullptr);
  EXPECT_EQ(pool.total_units(), 32);
  pool.release(units[17]);
  EXPECT_EQ(pool.take_free_unit(), units[17]);
  // Marking a held unit dropped does not count it twice.
  pool.mark_used(units[3], CRecvUnit::kDropped);
  EXPECT_EQ(pool.used_units(), 31);
}

// A batched read borrows many units at once: they must be distinct and free
// (two datagrams in one unit would overwrite each other), and the ones the
// read left unused are where the next search starts.
TEST(UnitPool, ABatchTakesDistinctFreeUnitsAndStartsAgainAtTheFirstUnused) {
  CUnitPool pool;
  ASSERT_EQ(pool.init(32, 100, AF_INET), 0);
  CRecvUnit* units[64];
  ASSERT_EQ(pool.take_free_units(units, 8), 8);
  for (int i = 0; i < 8; i += 2) pool.mark_used(units[i]);  // a read that kept every other one
  CRecvUnit* left = units[1];
  pool.return_unused(1);
  CRecvUnit* next[64];
  const int n = pool.take_free_units(next, 64);
  EXPECT_EQ(n, 28);  // all but the four in use, the pool below its 90 %
  EXPECT_EQ(next[0], left);
  std::vector<CRecvUnit*> got(next, next + n);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end());
  for (CRecvUnit* u : got) EXPECT_EQ(u->m_flag.load(), CRecvUnit::kFree);
}

struct Schedule : ::testing::Test {
  platform::AutoResetEvent window;
  CPortTimer timer;
  CSendSchedule schedule{&window, &timer};
};

uint64_t g_now = 0;
uint64_t fake_now() { return g_now; }

TEST_F(Schedule, PopsComeOutInDueOrderAfterInsertsAndRemovals) {
  g_now = 1000;
  zc::platform::set_clock_source(&fake_now);
  std::vector<std::unique_ptr<FakeConnection>> conns;
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) {
    conns.push_back(std::make_unique<FakeConnection>(i + 1));
    conns.back()->to_send = 2;
    conns.back()->interval_us = 1 + rng() % 10000;
    schedule.update(conns.back().get(), false);
  }
  EXPECT_TRUE(window.wait_for(std::chrono::microseconds(0)));  // empty -> non-empty
  sockaddr_storage addr{};
  CUdtPacket p;
  // First round: everyone is due now; each goes back on with its own interval.
  for (int i = 0; i < 300; ++i) ASSERT_EQ(schedule.pop(addr, p), 1);
  EXPECT_EQ(schedule.size(), 300);
  for (int i = 0; i < 300; i += 3) schedule.remove(conns[static_cast<size_t>(i)].get());
  EXPECT_EQ(schedule.size(), 200);

  g_now = 1'000'000;
  std::vector<uint64_t> due;
  while (schedule.pop(addr, p) == 1) {
    const int32_t id = p.seq_no() / 1000;
    due.push_back(conns[static_cast<size_t>(id - 1)]->interval_us);
    EXPECT_NE((id - 1) % 3, 0) << "a removed socket was popped";
  }
  EXPECT_EQ(due.size(), 200u);
  EXPECT_TRUE(std::is_sorted(due.begin(), due.end()));
  EXPECT_EQ(schedule.next_time(), 0u);
  zc::platform::set_clock_source(nullptr);
}

TEST_F(Schedule, PopSendsDueSocketsInTimeOrderAndDropsIdleOnes) {
  // Three sockets with 3, 2 and 1 packets at different intervals: the pops
  // come out ordered by due time, and a socket whose pack yields nothing leaves.
  FakeConnection a(1), b(2), c(3), idle(4);
  a.to_send = 3;
  a.interval_us = 0;
  b.to_send = 2;
  c.to_send = 1;
  for (FakeConnection* f : {&a, &b, &c, &idle}) schedule.update(f, false);
  sockaddr_storage addr{};
  CUdtPacket p;
  std::vector<int32_t> order;
  for (int i = 0; i < 20; ++i)
    if (schedule.pop(addr, p) > 0) order.push_back(p.seq_no());
  std::sort(order.begin(), order.end());
  EXPECT_EQ(order, (std::vector<int32_t>{1000, 1001, 1002, 2000, 2001, 3000}));
  EXPECT_EQ(schedule.size(), 0);
  EXPECT_EQ(schedule.next_time(), 0u);

  // A socket that is not connected, or broken, is taken off without packing.
  FakeConnection down(5, false), broken(6);
  down.to_send = broken.to_send = 5;
  broken.m_broken = true;
  schedule.update(&down, false);
  schedule.update(&broken, false);
  EXPECT_EQ(schedule.pop(addr, p), -1);
  EXPECT_EQ(schedule.pop(addr, p), -1);
  EXPECT_EQ(down.sent + broken.sent, 0);
  EXPECT_EQ(schedule.size(), 0);
}

TEST_F(Schedule, RescheduleMakesASocketDueNowAndFutureHeadsWait) {
  FakeConnection a(1), b(2);
  a.to_send = b.to_send = 10;
  a.interval_us = b.interval_us = 60'000'000;  // next send a minute away
  schedule.update(&a, false);
  schedule.update(&b, false);
  sockaddr_storage addr{};
  CUdtPacket p;
  ASSERT_EQ(schedule.pop(addr, p), 1);
  ASSERT_EQ(schedule.pop(addr, p), 1);
  EXPECT_GT(schedule.next_time(), CPortTimer::read_ticks());
  EXPECT_EQ(schedule.pop(addr, p), -1);  // nothing due
  schedule.update(&b, false);            // already there: left alone
  EXPECT_EQ(schedule.pop(addr, p), -1);
  schedule.update(&b, true);
  ASSERT_EQ(schedule.pop(addr, p), 1);
  EXPECT_EQ(p.seq_no(), 2001);
}

// Everything due goes into one batch, each socket's packets in order; the
// last slot only ever completes a probe pair (numbers ending in 0x0, 0x1).
TEST_F(Schedule, BatchesTakeEveryDuePacketAndNeverSplitAProbePair) {
  const uint64_t later = CPortTimer::read_ticks() + 60'000'000;
  FakeConnection a(1), b(2);
  a.to_send = b.to_send = 3;
  a.interval_us = b.interval_us = 0;  // due again at once, as carried lateness makes it
  schedule.update(&a, false);
  schedule.update(&b, false);
  CSendSlot slots[CSendSchedule::kMaxBatch];
  ASSERT_EQ(schedule.pop_due(later, slots, CSendSchedule::kMaxBatch), 6);
  std::vector<int32_t> seen_a, seen_b;
  for (int i = 0; i < 6; ++i)
    (slots[i].conn == &a ? seen_a : seen_b).push_back(slots[i].packet.seq_no());
  EXPECT_EQ(seen_a, (std::vector<int32_t>{1000, 1001, 1002}));
  EXPECT_EQ(seen_b, (std::vector<int32_t>{2000, 2001, 2002}));
  schedule.sent_batch(slots, 6);
  EXPECT_EQ(a.m_sent_seq, 1002);
  EXPECT_EQ(b.m_sent_seq, 2002);

  // c's numbers start at 1000 + k: the packet in slot 62 (k = 10) or slot 63
  // (k = 9) is the first of a pair.
  for (int k : {10, 9}) {
    SCOPED_TRACE(k);
    FakeConnection c(1);
    c.sent = k;
    c.to_send = 200;
    c.interval_us = 0;
    schedule.update(&c, false);
    const int n = schedule.pop_due(later, slots, CSendSchedule::kMaxBatch);
    ASSERT_EQ(n, k == 10 ? 64 : 63);
    EXPECT_NE(slots[n - 1].packet.seq_no() & 0xF, 0);
    schedule.sent_batch(slots, n);
    ASSERT_GT(schedule.pop_due(later, slots, CSendSchedule::kMaxBatch), 0);
    EXPECT_EQ(slots[0].packet.seq_no(), 1000 + k + n);
    schedule.sent_batch(slots, 1);
    schedule.remove(&c);
  }
}

TEST_F(Schedule, HoldsAtMost4096Sockets) {
  std::vector<std::unique_ptr<FakeConnection>> conns;
  for (int i = 0; i < CSendSchedule::kCapacity + 1; ++i) {
    conns.push_back(std::make_unique<FakeConnection>(i + 1));
    schedule.update(conns.back().get(), false);
  }
  EXPECT_EQ(schedule.size(), CSendSchedule::kCapacity);
  EXPECT_EQ(conns.back()->m_send_node.m_heap_loc, -1);
}

TEST(TimerList, OrderFollowsTheLastCheck) {
  CTimerList list;
  FakeConnection a(1), b(2), c(3);
  list.update(&a, 10);
  list.update(&b, 20);
  list.update(&c, 30);
  list.update(&a, 40);  // moves to the tail
  EXPECT_EQ(list.first()->m_conn, &b);
  list.remove(&b);
  list.remove(&b);  // not on the list: nothing happens
  EXPECT_EQ(list.first()->m_conn, &c);
  EXPECT_EQ(list.first()->m_next->m_conn, &a);
  EXPECT_EQ(list.first()->m_next->m_last_check, 40u);
  list.remove(&a);
  list.remove(&c);
  EXPECT_TRUE(list.empty());
}

TEST(SocketHash, ChainsIdsThatShareABucket) {
  CSocketHash hash(1024);
  FakeConnection a(5), b(5 + 1024), c(5 + 2048);
  hash.insert(a.m_id, &a);
  hash.insert(b.m_id, &b);
  hash.insert(c.m_id, &c);
  EXPECT_EQ(hash.lookup(5 + 1024), &b);
  hash.remove(5 + 1024);
  EXPECT_EQ(hash.lookup(5 + 1024), nullptr);
  EXPECT_EQ(hash.lookup(5), &a);
  EXPECT_EQ(hash.lookup(5 + 2048), &c);
  EXPECT_EQ(hash.lookup(6), nullptr);
}

}  // namespace
}  // namespace zc::transport
