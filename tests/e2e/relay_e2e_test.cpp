// The desktop tunnel through the development cloud's transfer server, with the
// cloud withholding every candidate address so that no direct path can form.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/relay_fixture.h"

namespace zc::testing {
namespace {

TEST_F(RelayE2E, RelayTunnelCarriesSixteenMiBEachWayWithCandidatesWithheld) {
  const std::string echo_port = start_echo();
  ASSERT_FALSE(echo_port.empty());

  HostProcess server, client;
  auto server_args = host_args(dir_.path() + "/srv", 0, "srv01", "Server");
  server_args.insert(server_args.end(),
                     {"--rdp-port", echo_port, "--trans-server", "1", "--debug", "1"});
  start_logged_in(server, server_args);
  const std::string srv = machine_id("srv01");
  ASSERT_FALSE(srv.empty());
  ASSERT_EQ(cloud_.control("withhold " + srv + " on").rfind("ok", 0), 0u);

  auto client_args = host_args(dir_.path() + "/cli", 2, "cli01", "Client");
  client_args.insert(client_args.end(), {"--trans-server", "1", "--debug", "1"});
  start_logged_in(client, client_args);
  const std::string cli = machine_id("cli01");
  ASSERT_FALSE(cli.empty());
  ASSERT_EQ(cloud_.control("withhold " + cli + " on").rfind("ok", 0), 0u);

  // The client registers the listed server with the relay; the key becomes
  // ready once the server, logged in to the transfer server too, answers.
  bool ready = false;
  for (int i = 0; i < 100 && !ready; ++i) {
    ready = cloud_.control("ts-keys").find("/ready") != std::string::npos;
    if (!ready) {
      server.drain(50);
      client.drain(50);
    }
  }
  ASSERT_TRUE(ready) << cloud_.control("ts-keys") << "\n" << client.all_output();

  client.send("open-desktop " + srv);
  const auto desktop = client.wait_for("event=desktop", kWaitMs);
  ASSERT_TRUE(desktop) << client.all_output();
  const std::string port = fields_of(*desktop).at("port");

  ToolProcess probe;
  ASSERT_TRUE(probe.start(ZC_PROBE_BIN, {"--port", port, "--bytes", std::to_string(kTunnelBytes),
                                         "--pings", "50", "--timeout", "20"}));
  const int rc = probe.wait_exit(120000, [&] {
    server.drain(5);
    client.drain(5);
  });
  const std::string result = probe.lines().empty() ? "" : probe.lines().back();
  std::printf("relay tunnel: %s\n", result.c_str());
  EXPECT_EQ(rc, 0) << result;
  auto f = fields_of(result);
  EXPECT_EQ(f["result"], "ok");
  EXPECT_EQ(f["crc_sent"], f["crc_received"]);
  EXPECT_EQ(f["bytes_received"], std::to_string(kTunnelBytes));

  // Both sides sent and received through the transfer server, and nothing
  // ever formed a direct path.
  for (HostProcess* h : {&client, &server}) {
    EXPECT_GT(count_containing(*h, "Send to TS"), 100u);
    EXPECT_GT(count_containing(*h, "Recv from TS"), 100u);
    EXPECT_GT(count_containing(*h, "path=TS"), 0u);
    EXPECT_EQ(count_containing(*h, "path=NAT"), 0u);
  }
  if (::testing::Test::HasFailure()) {
    std::fprintf(stderr, "---- client\n%s---- server\n%s", client.all_output().c_str(),
                 server.all_output().c_str());
  }
  EXPECT_EQ(client.quit(), 0);
  EXPECT_EQ(server.quit(), 0);
}

// Both directions of the direct path run through a forwarder in the test; it
// stops for 15 s while a tunnel moves 64 MiB. The client takes the transfer
// server after 2 s of silence, the server follows, and once forwarding is back
// the same direct socket carries the tunnel again. Nothing is lost.
TEST_F(RelayE2E, FailoverMovesTheTunnelToTheRelayAndBackWithoutLosingBytes) {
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
  ASSERT_TRUE(desktop) << client.all_output();
  const std::string port = fields_of(*desktop).at("port");
  // The client relays until its first probe; the tunnel starts after it.
  ASSERT_TRUE(wait_direct_sends(port, client, server)) << client.all_output();

  // Forwarding stops once the tunnel runs on the direct path, for 15 s.
  using Clock = std::chrono::steady_clock;
  Clock::time_point stopped{}, resumed{};
  const auto outage = [&] {
    const auto now = Clock::now();
    if (stopped == Clock::time_point{} && fwd.forwarded_bytes() > (8u << 20)) {
      fwd.set_forwarding(false);
      stopped = now;
    } else if (stopped != Clock::time_point{} && resumed == Clock::time_point{} &&
               now - stopped > std::chrono::seconds(15)) {
      fwd.set_forwarding(true);
      resumed = now;
    }
  };
  int rc = -1;
  std::string result = run_probe(port, 64l << 20, client, server, &rc, outage);
  std::printf("failover tunnel: %s\n", result.c_str());
  auto f = fields_of(result);
  EXPECT_EQ(rc, 0) << result;
  EXPECT_EQ(f["crc_sent"], f["crc_received"]);
  EXPECT_EQ(f["bytes_received"], std::to_string(64l << 20));
  ASSERT_NE(stopped, Clock::time_point{}) << "the tunnel never ran on the direct path";
  EXPECT_GT(lines_with(client, "event=path", "path=TS"), 0u) << client.all_output();
  EXPECT_GT(lines_with(server, "event=path", "path=TS"), 0u) << server.all_output();

  // The client's own choice went to the relay during the outage.
  EXPECT_GT(lines_with(client, "event=send-path", "path=TS"), 0u) << client.all_output();

  // Back on the direct path: the client's own choice, once a measuring period
  // closes with fresh echoes, and the arrivals (the server answers on the
  // path it last heard from).
  while (resumed == Clock::time_point{}) {
    outage();
    client.drain(50);
    server.drain(50);
  }
  const size_t nat_before = lines_with(client, "event=path", "path=NAT");
  const size_t send_nat_before = lines_with(client, "event=send-path", "path=NAT");
  const size_t choices_before = lines_with(client, "event=send-path", "path=");
  const auto since_resumed = [&] {
    return static_cast<long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - resumed).count());
  };
  long long arrivals_ms = -1, sends_ms = -1;
  size_t choices_seen = choices_before;
  while ((arrivals_ms < 0 || sends_ms < 0) && Clock::now() - resumed < std::chrono::seconds(40)) {
    result = run_probe(port, 1l << 20, client, server, &rc);
    f = fields_of(result);
    EXPECT_EQ(rc, 0) << result;
    EXPECT_EQ(f["crc_sent"], f["crc_received"]);
    if (arrivals_ms < 0 && lines_with(client, "event=path", "path=NAT") > nat_before)
      arrivals_ms = since_resumed();
    if (sends_ms < 0 && lines_with(client, "event=send-path", "path=NAT") > send_nat_before)
      sends_ms = since_resumed();
    // Each change of the client's choice, with when it was seen (a failure shows its course).
    for (const size_t n = lines_with(client, "event=send-path", "path="); choices_seen < n;)
      std::printf("failover: choice %zu seen %lld ms after forwarding resumed\n", ++choices_seen,
                  since_resumed());
  }
  std::string choice;
  for (const auto& l : client.lines())
    if (l.find("event=send-path") != std::string::npos) choice = l;
  std::printf(
      "failover: arrivals back on the direct path %lld ms, the client's sends %lld ms "
      "after forwarding resumed (%s)\n",
      arrivals_ms, sends_ms, choice.c_str());
  EXPECT_GE(arrivals_ms, 0) << client.all_output();
  ASSERT_GE(sends_ms, 0) << client.all_output();
  // One change, to the direct socket, on the average of a period measured
  // after the outage: not at once on the average from before it (and then
  // back to the relay when the outage's late echoes close a period). A period
  // lasts 10 s, so the earliest fresh one closes several seconds in.
  EXPECT_EQ(lines_with(client, "event=send-path", "path="), choices_before + 1)
      << client.all_output();
  EXPECT_NE(choice.find("path=NAT"), std::string::npos) << choice;
  const auto chosen = fields_of(choice);
  ASSERT_EQ(chosen.count("average_rtt"), 1u) << choice;
  EXPECT_LE(std::stoul(chosen.at("average_rtt")), 500u) << choice;
  EXPECT_GE(sends_ms, 2 * 2000) << "the client went back before a measuring period closed";

  // The same direct socket carries the tunnel now, both ways.
  const uint64_t direct_before = fwd.forwarded_bytes();
  result = run_probe(port, 1l << 20, client, server, &rc);
  f = fields_of(result);
  EXPECT_EQ(rc, 0) << result;
  EXPECT_EQ(f["crc_sent"], f["crc_received"]);
  EXPECT_GT(fwd.forwarded_bytes() - direct_before, uint64_t(2) << 20);
  EXPECT_EQ(lines_with(client, "event=send-path", "path="), choices_before + 1);
  // The direct socket stayed: the machine never left the synchronised state.
  EXPECT_EQ(lines_with(client, "event=machine", "removed=1"), 0u);
  EXPECT_EQ(client_lost_machine(client, srv), 0u) << client.all_output();
  EXPECT_EQ(client.quit(), 0);
  EXPECT_EQ(server.quit(), 0);
}

// With 300 ms added each way on the direct path the client relays the
// tunnel; closing its relay key mid-tunnel moves it to the direct path, and
// what was in flight on the relay is sent again there.
TEST_F(RelayE2E, RelayKeyClosedMidTunnelMovesItToTheDirectPathWithoutLosingBytes) {
  const std::string echo_port = start_echo();
  ASSERT_FALSE(echo_port.empty());
  UdpForwarder fwd;
  HostProcess server, client;
  std::string srv;
  meet_through_forwarder(fwd, echo_port, client, server, {"--debug", "1"}, srv);
  if (HasFatalFailure()) return;

  // A measuring period with 600 ms round trips closes: the client relays.
  fwd.set_delay_ms(300);
  for (int i = 0; i < 300; ++i) {
    client.drain(25);
    server.drain(25);
  }
  client.send("open-desktop " + srv);
  const auto desktop = client.wait_for("event=desktop", kWaitMs);
  ASSERT_TRUE(desktop);
  const std::string port = fields_of(*desktop).at("port");
  int rc = -1;
  std::string result = run_probe(port, 1l << 20, client, server, &rc);
  ASSERT_EQ(rc, 0) << result;
  ASSERT_GT(lines_with(client, "event=path", "path=TS"), 0u);
  ASSERT_EQ(lines_with(client, "event=path", "path=NAT"), 0u) << "the tunnel was not relayed";

  const auto keys = fields_of(cloud_.control("ts-keys"));
  const std::string key = keys.at("keys").substr(0, keys.at("keys").find('/'));
  bool closed = false;
  const auto started = std::chrono::steady_clock::now();
  result = run_probe(port, 4l << 20, client, server, &rc, [&] {
    if (!closed && std::chrono::steady_clock::now() - started > std::chrono::milliseconds(50)) {
      closed = cloud_.control("ts-close " + key).rfind("ok", 0) == 0;
    }
  });
  std::printf("relay key closed mid-tunnel: %s\n", result.c_str());
  EXPECT_TRUE(closed);
  auto f = fields_of(result);
  EXPECT_EQ(rc, 0) << result;
  EXPECT_EQ(f["crc_sent"], f["crc_received"]);
  EXPECT_EQ(f["bytes_received"], std::to_string(4l << 20));
  EXPECT_EQ(count_containing(client, "TS peer closed"), 1u);
  EXPECT_EQ(count_containing(server, "TS peer closed"), 1u);
  EXPECT_GT(lines_with(client, "event=path", "path=NAT"), 0u);
  // Each side re-sends at the close, before anything arrives on the direct
  // path (300 ms away each way): what was in flight on the closed key is gone.
  // Without the re-send only the arrival path's change to NAT, a direct round
  // trip later, would send it again.
  for (HostProcess* h : {&client, &server}) {
    const auto& lines = h->lines();
    const auto has = [&](size_t i, const char* a, const char* b = "") {
      return lines[i].find(a) != std::string::npos && lines[i].find(b) != std::string::npos;
    };
    size_t closed_at = lines.size(), resent_at = lines.size(), nat_at = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
      if (closed_at == lines.size()) {
        if (has(i, "TS peer closed")) closed_at = i;
      } else if (resent_at == lines.size() && has(i, "on_path_changed: rem_id=")) {
        resent_at = i;
      } else if (nat_at == lines.size() && has(i, "tunnel path machine(", "path=NAT")) {
        nat_at = i;
      }
    }
    ASSERT_LT(closed_at, lines.size());
    EXPECT_LT(resent_at, nat_at) << "no re-send at the close: " << lines[closed_at];
  }
  EXPECT_EQ(client.quit(), 0);
  EXPECT_EQ(server.quit(), 0);
}

}  // namespace
}  // namespace zc::testing
