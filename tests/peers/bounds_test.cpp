// What an account of many machines, or a cloud repeating itself, costs the
// table: a fixed number of connector threads however many attempts run, a
// bounded number of records, and a record replaced at most once per interval.
#include <dirent.h>

#include <algorithm>
#include <string>

#include "peer_fixture.h"
#include "platform/clock.h"
#include "transport/port_timer.h"

namespace zctest {
namespace {

size_t thread_count() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (const dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

std::atomic<uint64_t> g_now{0};
uint64_t manual_clock() { return g_now.load(); }

class PeersBounds : public PeersTest {};

// Every one of many machines gets its attempt, soon, on the same few threads.
TEST_F(PeersBounds, ManyMachinesRendezvousOnAFixedNumberOfThreads) {
  LogCapture log;
  constexpr int kMachines = 1000;
  const size_t before = thread_count();
  {
    Side a(0xA1);
    const size_t with_table = thread_count();
    EXPECT_LE(with_table, before + kConnectorThreads + 8);  // the transport's own workers too
    const PeerAddress nowhere[] = {peer("127.0.0.1", dead_port())};
    for (int i = 0; i < kMachines; ++i) a.table.add_machine(0x1000 + i, a.id(), "m", nowhere, 1);
    EXPECT_TRUE(eventually(
        [] { return LogCapture::with("connect_rendezvous: machine<0x").size() == kMachines; }, 10s))
        << LogCapture::with("connect_rendezvous: machine<0x").size() << " attempts began";
    EXPECT_EQ(a.table.connectors_running(), size_t{kMachines});
    EXPECT_LE(thread_count(), with_table) << "a machine cost a thread";
  }
  EXPECT_EQ(LogCapture::with("connect_rendezvous: abort connect").size(), size_t{kMachines});
}

TEST_F(PeersBounds, TheTableTakesAtMostItsCapOfMachines) {
  LogCapture log;
  FakeSession session(0xA1, 0);
  CRemoteMachineTable table(session);
  for (size_t i = 0; i < kMaxMachineRecords; ++i)
    ASSERT_TRUE(table.add_machine(0x10000 + i, 0xA1, "m", nullptr, 0));
  EXPECT_FALSE(table.add_machine(0x1, 0xA1, "one too many", nullptr, 0));
  EXPECT_FALSE(table.contains(0x1));
  EXPECT_EQ(LogCapture::with("not taken, the table holds").size(), 1u);
  // A machine already listed is still replaced.
  EXPECT_TRUE(table.add_machine(0x10000, 0xA1, "again", nullptr, 0));
  EXPECT_EQ(table.snapshot().size(), kMaxMachineRecords);
}

TEST_F(PeersBounds, ALimitedRepeatReplacesTheRecordOnlyOnceTheIntervalPassed) {
  LogCapture log;
  g_now = 1'000'000'000;
  zc::platform::set_clock_source(&manual_clock);
  {
    FakeSession session(0xA1, 0);
    CRemoteMachineTable table(session);
    // No candidates, so no attempt holds the replacement back.
    auto name = [&] { return std::string(table.snapshot().at(0).name); };
    ASSERT_TRUE(table.add_machine(0xB2, 0xA1, "first", nullptr, 0, Replace::kLimited));
    g_now += kReplaceIntervalUs / 2;
    EXPECT_FALSE(table.add_machine(0xB2, 0xA1, "second", nullptr, 0, Replace::kLimited));
    EXPECT_FALSE(table.add_machine(0xB2, 0xA1, "third", nullptr, 0, Replace::kLimited));
    std::vector<UDTSOCKET> sockets;
    table.collect_sockets(sockets);
    EXPECT_EQ(name(), "first") << "replaced within the interval";
    EXPECT_EQ(LogCapture::with("replaced again too soon").size(), 1u);
    // The interval has passed: the latest list applies, once.
    g_now += kReplaceIntervalUs;
    table.collect_sockets(sockets);
    EXPECT_EQ(name(), "third");
    EXPECT_FALSE(table.add_machine(0xB2, 0xA1, "fourth", nullptr, 0, Replace::kLimited));
    // An unlimited replacement (the client side's) is taken at once.
    EXPECT_TRUE(table.add_machine(0xB2, 0xA1, "fifth", nullptr, 0));
    EXPECT_EQ(name(), "fifth");
  }
  zc::platform::set_clock_source(nullptr);
}

}  // namespace
}  // namespace zctest
