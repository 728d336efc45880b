// A server that logs off and on again while a client holds a direct path to
// it: the broken path is dropped at once, and the client's next periodic sync
// (every 30 s) finds the server again.
#include "e2e/rendezvous_fixture.h"

namespace zc::testing {
namespace {

constexpr int kNextSyncWaitMs = 40000;

TEST_F(RendezvousE2E, ServerLoggingOffDropsThePathAndIsReachedAgainAfterTheNextSync) {
  Peer server, client;
  start_host(server, 0, "srv01", "Alice Server");
  start_host(client, 2, "cli01", "Alice Laptop");
  ASSERT_TRUE(synced(client, server)) << client.process.all_output();

  // Log-off closes the server's direct socket; with no relay peer entry the
  // client's receive loop erases the record instead of restarting it.
  const auto logoff = Clock::now();
  server.process.send("logoff");
  ASSERT_TRUE(server.process.wait_for("event=logoff", 6000));
  ASSERT_TRUE(
      client.process.wait_for("event=machine", 10000, {{"id", server.id}, {"removed", "1"}}))
      << client.process.all_output();
  std::printf("server log-off to the client dropping the path: %ld ms\n", ms_since(logoff));
  EXPECT_GE(count_lines(client.process, "maybe closed"), 1);

  server.process.send("login");
  const auto login = server.process.wait_for("event=login", kLoggedInWaitMs);
  ASSERT_TRUE(login) << server.process.all_output();
  ASSERT_EQ(fields_of(*login).at("result"), "1");
  const auto t0 = Clock::now();
  const auto again = synced(client, server, kNextSyncWaitMs, client.process.lines().size());
  ASSERT_TRUE(again) << client.process.all_output();
  std::printf("server back after log-in: client at state 2 after %ld ms\n", ms_since(t0));
  EXPECT_EQ(fields_of(*again).at("peer"), loopback(server.port));
  const auto list = machines(client);
  ASSERT_TRUE(list.count(server.id));
  EXPECT_EQ(list.at(server.id).at("connected"), "1");
}

}  // namespace
}  // namespace zc::testing
