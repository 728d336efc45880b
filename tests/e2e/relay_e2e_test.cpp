// The desktop tunnel through the development cloud's transfer server, with the
// cloud withholding every candidate address so that no direct path can form.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/session_fixture.h"
#include "e2e/tool_process.h"
#include "e2e/udp_forwarder.h"

namespace zc::testing {
namespace {

constexpr int kWaitMs = 15000;
constexpr long kTunnelBytes = 16l << 20;

size_t count_containing(const HostProcess& h, const std::string& text) {
  size_t n = 0;
  for (const auto& l : h.lines())
    if (l.find(text) != std::string::npos) ++n;
  return n;
}

class RelayE2E : public SessionE2E {
 protected:
  // The desktop-server stand-in on 127.0.0.2; its port.
  std::string start_echo() {
    if (!echo_.start(ZC_ECHO_BIN, {"--address", "127.0.0.2", "--port", "0"})) return "";
    const auto l = echo_.wait_line("event=listening", 5000);
    return l ? fields_of(*l).at("port") : "";
  }

  // Waits until the transfer server holds a ready key, draining the hosts.
  bool wait_key_ready(HostProcess& a, HostProcess& b) {
    for (int i = 0; i < 150; ++i) {
      if (cloud_.control("ts-keys").find("/ready") != std::string::npos) return true;
      a.drain(50);
      b.drain(50);
    }
    return false;
  }

  // One probe through `port`; its result line. The hosts are drained meanwhile.
  std::string run_probe(const std::string& port, long bytes, HostProcess& a, HostProcess& b,
                        int* rc, const std::function<void()>& also = {}) {
    ToolProcess probe;
    if (!probe.start(ZC_PROBE_BIN, {"--port", port, "--bytes", std::to_string(bytes), "--pings",
                                    "20", "--timeout", "100"}))
      return "";
    *rc = probe.wait_exit(120000, [&] {
      a.drain(5);
      b.drain(5);
      if (also) also();
    });
    return probe.lines().empty() ? "" : probe.lines().back();
  }

  ToolProcess echo_;
};

size_t lines_with(const HostProcess& h, const std::string& a, const std::string& b) {
  size_t n = 0;
  for (const auto& l : h.lines())
    if (l.find(a) != std::string::npos && l.find(b) != std::string::npos) ++n;
  return n;
}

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

}  // namespace
}  // namespace zc::testing
