// The machine table's records: order, replacement, pruning, names and the
// account configuration, with connectors that have no candidates to try.
#include <algorithm>
#include <string>

#include "peer_fixture.h"

namespace zctest {
namespace {

// Keeps the snapshot's order, so the tests can compare order as well as content.
std::vector<uint64_t> ids(const CRemoteMachineTable& t) {
  std::vector<uint64_t> out;
  for (const MachineSnapshot& s : t.snapshot()) out.push_back(s.machine_id);
  return out;
}

// The table lives inside the transport's start and clean-up, as in the session.
struct TransportRun {
  TransportRun() { udt::udt_startup(); }
  ~TransportRun() { udt::udt_cleanup(); }
};

class PeersTable : public ::testing::Test {
 protected:
  // Must stay the first member, so that it is destroyed last. A clean-up in TearDown() would come
  // too early, as the table member is still alive then.
  TransportRun transport;
  // Port 0 will do because no test here needs a rendezvous to succeed.
  FakeSession session{0x100, 0};
  CRemoteMachineTable table{session};
};

TEST_F(PeersTable, SnapshotListsRecordsInInsertionOrderAndReAddingMovesToTheEnd) {
  EXPECT_TRUE(table.snapshot().empty());
  table.add_machine(3, 0x100, "c", nullptr, 0);
  table.add_machine(1, 0x100, "a", nullptr, 0);
  table.add_machine(2, 0x100, "b", nullptr, 0);
  EXPECT_EQ(ids(table), (std::vector<uint64_t>{3, 1, 2}));

  AccountConfig cfg{};
  cfg.SameAccount = 1;
  table.set_account_config(3, cfg);
  const int dead = dead_port();
  const PeerAddress one[] = {peer("127.0.0.1", dead)};
  // Adding id 3 again replaces its record and puts it last, turning 3, 1, 2 into 1, 2, 3.
  table.add_machine(3, 0x100, "c2", one, 1);
  EXPECT_EQ(ids(table), (std::vector<uint64_t>{1, 2, 3}));
  const auto all = table.snapshot();
  const MachineSnapshot* c = record_of(all, 3);
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(c->name, "c2");
  EXPECT_EQ(c->own_machine_id, 0x100u);
  ASSERT_EQ(c->addresses.size(), 1u);
  EXPECT_STREQ(c->addresses[0].ip, "127.0.0.1");
  EXPECT_EQ(c->addresses[0].port, dead);
  // The replacement is a fresh record: its account is zero again.
  EXPECT_EQ(c->account.SameAccount, 0);
  // The only candidate is dead, so the new connector has no result yet and the record still shows
  // its starting values.
  EXPECT_EQ(c->state, 0u);
  EXPECT_FALSE(c->connected);
  EXPECT_EQ(c->udt_socket, 0);
  EXPECT_EQ(c->path, 0);
}

TEST_F(PeersTable, NamesAreCutToFiftyCharactersAndTerminated) {
  const std::string fifty(50, 'x');
  table.add_machine(1, 0, fifty, nullptr, 0);
  // 52 characters come back as the first 50, so the name field needs room for 51 with the
  // terminator.
  table.add_machine(2, 0, fifty + "yz", nullptr, 0);
  table.add_machine(3, 0, "", nullptr, 0);
  const auto all = table.snapshot();
  EXPECT_EQ(std::string(record_of(all, 1)->name), fifty);
  EXPECT_EQ(std::string(record_of(all, 2)->name), fifty);
  EXPECT_STREQ(record_of(all, 3)->name, "");
}

TEST_F(PeersTable, AccountConfigIsZeroUntilSetAndUnknownMachinesAreIgnored) {
  LogCapture log;
  table.add_machine(9, 0, "m", nullptr, 0);
  AccountConfig out;
  // Filled with a pattern first, so zeros found afterwards must have been written by the call.
  std::memset(&out, 0xAB, sizeof out);
  ASSERT_TRUE(table.get_account_config(9, out));
  const AccountConfig zero{};
  EXPECT_EQ(std::memcmp(&out, &zero, sizeof out), 0);

  AccountConfig cfg{};
  cfg.SameAccount = 1;
  // The log line must still show the 50 characters, although no terminator marks their end.
  std::memset(cfg.AccountName, 'n', sizeof cfg.AccountName);  // full, no terminator
  std::memcpy(cfg.AccountPass, "s3cret-pass", 11);
  table.set_account_config(9, cfg);
  // Machine 10 has no record. Setting its configuration must not create one, which the failed read
  // below confirms.
  table.set_account_config(10, cfg);
  ASSERT_TRUE(table.get_account_config(9, out));
  EXPECT_EQ(std::memcmp(&out, &cfg, sizeof out), 0);

  std::memset(&out, 0xAB, sizeof out);
  const AccountConfig before = out;
  EXPECT_FALSE(table.get_account_config(10, out));
  // A failed read leaves the caller's structure untouched, down to the last byte.
  EXPECT_EQ(std::memcmp(&out, &before, sizeof out), 0);

  EXPECT_FALSE(
      LogCapture::with("machine(0x9) SameAccount=1 AccountName=" + std::string(50, 'n')).empty());
  // The account name is logged but the password must not appear in any line.
  EXPECT_TRUE(LogCapture::with("s3cret").empty());
}

TEST_F(PeersTable, PruningKeepsWhatTheCloudStillListsAndUnknownIdsAreHarmless) {
  for (uint64_t id : {1, 2, 3, 4}) table.add_machine(id, 0, "m", nullptr, 0);
  // The order of this list has no effect: 2 and 4 stay in insertion order, and the unknown 77 adds
  // nothing.
  table.erase_not_listed({4, 2, 77});
  EXPECT_EQ(ids(table), (std::vector<uint64_t>{2, 4}));
  EXPECT_TRUE(table.contains(2));
  EXPECT_FALSE(table.contains(1));
  // Nothing here ever connected.
  table.erase_unconnected();
  EXPECT_TRUE(table.snapshot().empty());

  table.add_machine(5, 0, "m", nullptr, 0);
  // An unknown machine and an unknown socket must both be ignored, without creating a record or
  // touching that of machine 5.
  table.syn_peer(6);
  table.update_last_recv(12345);
  EXPECT_EQ(table.socket_of(5), 0);
  EXPECT_EQ(table.socket_of(6), 0);
  std::vector<UDTSOCKET> sockets;
  table.collect_sockets(sockets);
  EXPECT_TRUE(sockets.empty());
  table.erase_all();
  EXPECT_TRUE(table.snapshot().empty());
}

}  // namespace
}  // namespace zctest
