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
  const uint16_t cli_port = free_udp_port(), srv_port = free_udp_port();
  ASSERT_TRUE(cli_port && srv_port && cli_port != srv_port);
  UdpForwarder fwd;
  ASSERT_TRUE(fwd.start(cli_port, srv_port));

  HostProcess server, client;
  auto client_args = host_args(dir_.path() + "/cli", 2, "cli01", "Client");
  client_args.insert(client_args.end(),
                     {"--local-port", std::to_string(cli_port), "--trans-server", "1"});
  start_logged_in(client, client_args);
  const std::string cli = machine_id("cli01");
  ASSERT_EQ(cloud_.control("candidates " + cli + " 127.0.0.1:" + std::to_string(fwd.port(1)))
                .rfind("ok", 0),
            0u);
  auto server_args = host_args(dir_.path() + "/srv", 0, "srv01", "Server");
  server_args.insert(server_args.end(), {"--local-port", std::to_string(srv_port), "--rdp-port",
                                         echo_port, "--trans-server", "1"});
  start_logged_in(server, server_args);
  const std::string srv = machine_id("srv01");
  ASSERT_EQ(cloud_.control("candidates " + srv + " 127.0.0.1:" + std::to_string(fwd.port(0)))
                .rfind("ok", 0),
            0u);
  client.send("logoff");
  ASSERT_TRUE(client.wait_for("event=logoff", kWaitMs));
  client.send("login");
  ASSERT_TRUE(client.wait_for("event=login", kWaitMs, {{"result", "1"}}));
  ASSERT_TRUE(client.wait_for("event=machine", 35000, {{"id", srv}, {"state", "2"}}))
      << client.all_output();
  ASSERT_TRUE(wait_key_ready(client, server)) << cloud_.control("ts-keys");
  client.send("open-desktop " + srv);
  const auto desktop = client.wait_for("event=desktop", kWaitMs);
  ASSERT_TRUE(desktop);
  const std::string port = fields_of(*desktop).at("port");

  // Silence until the client's direct socket is found broken and its
  // connector restarts; the tunnel keeps working through the relay.
  fwd.set_forwarding(false);
  using Clock = std::chrono::steady_clock;
  const auto stopped = Clock::now();
  int rc = -1, probes = 0;
  std::string result;
  while (Clock::now() - stopped < std::chrono::seconds(100) &&
         lines_with(client, "event=machine id=" + srv, "state=0") == 0) {
    result = run_probe(port, 1l << 20, client, server, &rc);
    EXPECT_EQ(rc, 0) << result;
    ++probes;
    client.drain(500);
    server.drain(100);
  }
  const auto broken_s =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - stopped).count();
  ASSERT_GT(lines_with(client, "event=machine id=" + srv, "state=0"), 0u) << client.all_output();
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
              lines_with(server, "event=machine id=" + cli, "state=0"));
  EXPECT_EQ(client.quit(), 0);
  EXPECT_EQ(server.quit(), 0);
}

}  // namespace
}  // namespace zc::testing
