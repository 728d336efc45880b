// Direct paths between hosts of one account: both connectors rendezvous on
// each side's one UDP port, with candidate lists the cloud's control shapes.
// Every test starts server-side hosts, so ctest runs them one at a time.
#include <algorithm>

#include "e2e/rendezvous_fixture.h"

namespace zc::testing {
namespace {

// The connector's success line for a path from `local_port` to `peer`.
std::string connected_text(uint16_t local_port, uint16_t peer_port) {
  return ":" + std::to_string(local_port) + ") to peer(" + loopback(peer_port) + ") connected";
}

TEST_F(RendezvousE2E, BothSidesMeetOnTheirOwnPortsAndThePeersAnswerSynchronisesThem) {
  Peer server, client;
  start_host(server, 0, "srv01", "Alice Server");
  start_host(client, 2, "cli01", "Alice Laptop");
  const auto posted = Clock::now();

  const auto line = synced(client, server);
  ASSERT_TRUE(line) << client.process.all_output();
  std::printf("rendezvous: client status 6 to state 2 in %ld ms\n", ms_since(posted));
  EXPECT_EQ(fields_of(*line).at("peer"), loopback(server.port));
  const auto back = synced(server, client);
  ASSERT_TRUE(back) << server.process.all_output();
  EXPECT_EQ(fields_of(*back).at("peer"), loopback(client.port));
  // Each direct socket sits on its host's one port, the one the cloud sees.
  EXPECT_GE(count_lines(client.process, connected_text(client.port, server.port)), 1);
  EXPECT_GE(count_lines(server.process, connected_text(server.port, client.port)), 1);

  const auto list = machines(client);
  ASSERT_EQ(list.size(), 1u);
  ASSERT_TRUE(list.count(server.id));
  const auto& rec = list.at(server.id);
  EXPECT_EQ(rec.at("state"), "2");
  EXPECT_EQ(rec.at("connected"), "1");
  EXPECT_EQ(rec.at("name"), "Alice%20Server");
  EXPECT_EQ(rec.at("peer"), loopback(server.port));

  // The cloud session on the shared port still carries requests and answers.
  client.process.send("verify-qrcode 1 NO-SUCH-CODE");
  EXPECT_TRUE(client.process.wait_for("event=verify", 5000)) << client.process.all_output();
  client.process.send("status");
  EXPECT_TRUE(client.process.wait_for("status=", 3000, {{"status", "6"}}));
}

// The client logs in before the server exists, so its own candidates can be
// replaced; after the server is up, a log-off and log-in makes the client
// fetch the server's (replaced) list.
class RendezvousCandidates : public RendezvousE2E {
 protected:
  void start_client_then_server(Peer& client, Peer& server, const std::string& client_list) {
    start_host(client, 2, "cli01", "Alice Laptop");
    if (client_list == "withhold")
      control_ok("withhold " + client.id + " on");
    else if (!client_list.empty())
      control_ok("candidates " + client.id + " " + client_list);
    start_host(server, 0, "srv01", "Alice Server");
  }

  void relogin(Peer& client) {
    client.process.send("logoff");
    ASSERT_TRUE(client.process.wait_for("event=logoff", 6000)) << client.process.all_output();
    client.process.send("login");
    const auto again = client.process.wait_for("event=login", kLoggedInWaitMs);
    ASSERT_TRUE(again) << client.process.all_output();
    ASSERT_EQ(fields_of(*again).at("result"), "1") << *again;
  }
};

struct CandidateCase {
  const char* name;
  int dead;          // dead loopback ports before the good entry
  bool repeats;      // each dead entry twice
  bool own_address;  // the client's own address among them
};

class RendezvousCandidateList : public RendezvousCandidates,
                                public ::testing::WithParamInterface<CandidateCase> {};

// The server's handshakes go to a dead address, so only the client's attempt
// over its list can find the server: through the last entry.
TEST_P(RendezvousCandidateList, ClientReachesTheOneGoodEntryAtTheEndOfTheList) {
  const CandidateCase c = GetParam();
  Peer server, client;
  start_client_then_server(client, server, loopback(free_udp_port()));

  std::vector<std::string> entries;
  for (int i = 0; i < c.dead; ++i) {
    const std::string dead = loopback(free_udp_port());
    entries.push_back(dead);
    if (c.repeats) entries.push_back(dead);
  }
  if (c.own_address) entries.insert(entries.begin() + entries.size() / 2, loopback(client.port));
  entries.push_back(loopback(server.port));
  std::string list;
  for (const auto& e : entries) list += (list.empty() ? "" : ",") + e;
  control_ok("candidates " + server.id + " " + list);

  relogin(client);
  const auto t0 = Clock::now();
  const auto line = synced(client, server);
  ASSERT_TRUE(line) << client.process.all_output();
  std::printf("rendezvous over %zu candidates: login to state 2 in %ld ms\n", entries.size(),
              ms_since(t0));
  EXPECT_EQ(fields_of(*line).at("peer"), loopback(server.port));
  // Each distinct entry is tried once, in order: the good one is the last of them.
  const int distinct = c.dead + (c.own_address ? 1 : 0) + 1;
  EXPECT_EQ(fields_of(*line).at("via"), "candidate-" + std::to_string(distinct));
  EXPECT_GE(count_lines(client.process, connected_text(client.port, server.port)), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, RendezvousCandidateList,
    ::testing::Values(CandidateCase{"OnlyTheLastOfThreeReachable", 2, false, false},
                      CandidateCase{"ThirtyTwoWithRepeatsAndTheOwnAddress", 15, true, true}),
    [](const auto& p) { return std::string(p.param.name); });

// Without the server's own attempt there is no path: the client's handshakes
// alone reach the server's port, yet nothing there is pairing with them.
TEST_F(RendezvousCandidates, WithheldServerListLeavesBothSidesWithoutADirectPath) {
  Peer server, client;
  start_client_then_server(client, server, "");
  control_ok("withhold " + server.id + " on");
  relogin(client);
  ASSERT_TRUE(find_line(client, "event=machine", {{"id", server.id}}, 5000))
      << client.process.all_output();
  server.process.drain(3000);
  const auto list = machines(client);
  ASSERT_TRUE(list.count(server.id));
  EXPECT_EQ(list.at(server.id).at("state"), "0");
  EXPECT_EQ(list.at(server.id).at("connected"), "0");
  EXPECT_EQ(count_lines(server.process, "to peer("), 0) << server.process.all_output();
}

// Every client of the account reaches every server of it; a server of another
// account is listed nowhere, and lists nothing of this account.
TEST_F(RendezvousE2E, TwoServersTwoClientsEachReachEveryOtherSideOfTheirAccountOnly) {
  Peer s1, s2, other, c1, c2;
  start_host(s1, 0, "srv01", "Alice Server");
  start_host(s2, 0, "srv02", "Alice Server Two");
  start_host(other, 0, "bobsrv", "Bob Server", "bob", "bob-secret");
  start_host(c1, 2, "cli01", "Alice Laptop");
  start_host(c2, 2, "cli02", "Alice Desktop");

  for (Peer* client : {&c1, &c2}) {
    for (Peer* server : {&s1, &s2}) {
      const auto line = synced(*client, *server);
      ASSERT_TRUE(line) << client->finger << " to " << server->finger << "\n"
                        << client->process.all_output();
      EXPECT_EQ(fields_of(*line).at("peer"), loopback(server->port));
    }
  }
  for (Peer* server : {&s1, &s2})
    for (Peer* client : {&c1, &c2})
      EXPECT_TRUE(synced(*server, *client)) << server->finger << " from " << client->finger;

  for (Peer* client : {&c1, &c2}) {
    const auto list = machines(*client);
    EXPECT_EQ(list.size(), 2u) << client->process.all_output();
    EXPECT_TRUE(list.count(s1.id) && list.count(s2.id));
    EXPECT_FALSE(list.count(other.id));
  }
  EXPECT_TRUE(machines(other).empty());
  for (Peer* p : {&s1, &s2, &c1, &c2}) EXPECT_EQ(count_lines(p->process, other.id), 0) << p->finger;
}

// Finalisation while two connectors are mid-rendezvous (the servers' lists are
// dead and the client's is withheld, so nothing can complete): each attempt
// aborts, the library finalises promptly and the host exits cleanly.
TEST_F(RendezvousCandidates, FinalisationAbortsConnectorsMidRendezvous) {
  Peer client, s1, s2;
  start_client_then_server(client, s1, "withhold");
  start_host(s2, 0, "srv02", "Alice Server Two");
  for (Peer* s : {&s1, &s2})
    control_ok("candidates " + s->id + " " + loopback(free_udp_port()) + "," +
               loopback(free_udp_port()));
  relogin(client);
  for (Peer* s : {&s1, &s2})
    ASSERT_TRUE(find_line(client, "event=machine", {{"id", s->id}}, 5000))
        << client.process.all_output();
  client.process.drain(1000);
  ASSERT_EQ(count_lines(client.process, "connect_rendezvous: machine<"), 2)
      << client.process.all_output();
  ASSERT_EQ(count_lines(client.process, "update_socket_nat"), 0);

  const auto t0 = Clock::now();
  const int status = client.process.quit(10000);
  const long ms = ms_since(t0);
  std::printf("finalisation with 2 connectors mid-rendezvous: %ld ms\n", ms);
  EXPECT_EQ(status, 0);
  // About a second per connector, plus the log-off's own wait.
  EXPECT_LT(ms, 2 * 1000 + 4000);
  EXPECT_EQ(count_lines(client.process, "connect_rendezvous: abort connect"), 2)
      << client.process.all_output();
  EXPECT_EQ(count_lines(client.process, "all peers can't connect"), 0);
}

}  // namespace
}  // namespace zc::testing
