// The connector restart on a broken direct socket while the relay holds a
// ready key; the transport's broken rule makes it take about 70 s.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "e2e/relay_fixture.h"

namespace zc::testing {
namespace {

// Both direct sockets break by silence on the forwarder while the relay holds
// a ready key: each side restarts its connector once, the tunnel runs through
// the relay meanwhile, and the two restarted connectors meet again.
TEST_F(RelayE2E, BrokenDirectSocketRestartsTheConnectorWhileTheRelayCarriesTheTunnel) {
  const std::string echo_port = start_echo();
  ASSERT_FALSE(echo_port.empty());
  UdpForwarder fwd;
  HostProcess server, client;
  const DumpOnFailure dump{client, server};
  std::string srv;
  meet_through_forwarder(fwd, echo_port, client, server, {}, srv);
  if (HasFatalFailure()) return;
  client.send("open-desktop " + srv);
  const auto desktop = client.wait_for("event=desktop", kWaitMs);
  ASSERT_TRUE(desktop);
  const std::string port = fields_of(*desktop).at("port");

  // Once the client probes the direct path it sends there; a tunnel on it
  // keeps the path fresh up to the silence, so the first tunnel request after
  // it is handed to the quiet direct socket and has to be asked again.
  ASSERT_TRUE(wait_direct_sends(port, client, server)) << client.all_output();
  const uint64_t direct_before = fwd.forwarded_bytes();
  int rc = -1;
  std::string result = run_probe(port, 1l << 20, client, server, &rc);
  ASSERT_EQ(rc, 0) << result;
  ASSERT_GT(fwd.forwarded_bytes() - direct_before, uint64_t(2) << 20)
      << "the tunnel did not run on the direct path";

  // Silence until the client's direct socket is found broken and its
  // connector restarts; the tunnel keeps working through the relay.
  fwd.set_forwarding(false);
  using Clock = std::chrono::steady_clock;
  const auto stopped = Clock::now();
  int probes = 0;
  while (Clock::now() - stopped < std::chrono::seconds(100) &&
         client_lost_machine(client, srv) == 0) {
    result = run_probe(port, 1l << 20, client, server, &rc);
    EXPECT_EQ(rc, 0) << result;
    ++probes;
    client.drain(500);
    server.drain(100);
  }
  const auto broken_s =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - stopped).count();
  ASSERT_GT(client_lost_machine(client, srv), 0u) << client.all_output();
  std::printf("connector restart: broken after %lld s, %d relayed probes meanwhile\n",
              static_cast<long long>(broken_s), probes);
  // Forwarding back before the rendezvous deadline: the restarted connectors meet.
  fwd.set_forwarding(true);
  EXPECT_TRUE(client.wait_for("event=machine", 35000, {{"id", srv}, {"state", "2"}}))
      << client.all_output();
  result = run_probe(port, 1l << 20, client, server, &rc);
  EXPECT_EQ(rc, 0) << result;
  EXPECT_EQ(lines_with(client, "event=machine", "removed=1"), 0u);
  std::printf("connector restart: server-side machine lines with state=0: %zu\n",
              lines_with(server, "event=machine id=" + machine_id("cli01"), "state=0"));
  EXPECT_EQ(client.quit(), 0);
  EXPECT_EQ(server.quit(), 0);
}

}  // namespace
}  // namespace zc::testing
