// Desktop tunnels end to end: zelkora-host processes logged in to zelkora-cloud
// on loopback, the echo stand-in as the desktop server on 127.0.0.2 and
// zelkora-probe (or a plain socket) as the desktop client. Server-side hosts
// share the machine-wide change event, so ctest runs these one at a time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <set>

#include "e2e/probe_process.h"
#include "e2e/session_fixture.h"
#include "tools/common/echo_server.h"

namespace zc::testing {
namespace {

constexpr uint32_t kDesktopAddress = 0x7F000002;
constexpr int kSyncWaitMs = 15000;

int connect_local(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(0x7F000001);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// What the socket delivers within `ms`; `eof` tells whether the peer closed.
std::string read_for(int fd, int ms, bool* eof) {
  std::string out;
  *eof = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    char buf[4096];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      *eof = true;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Whether a line holding `text` (a log line of a host in mode 1) shows up within `ms`.
bool wait_text(HostProcess& host, const std::string& text, int ms) {
  for (int waited = 0; waited <= ms; waited += 100) {
    if (host.all_output().find(text) != std::string::npos) return true;
    host.drain(100);
  }
  return false;
}

bool probe_ok(const std::string& out) { return fields_of(out)["result"] == "ok"; }

class TunnelE2E : public SessionE2E {
 protected:
  std::vector<std::string> server_args(const std::string& finger, uint16_t rdp_port,
                                       bool debug = false) {
    // srv01 is the machine that publishes application 5001 in the example accounts.
    auto a = host_args(dir_.path() + finger, 0, finger,
                       finger == "srv01" ? "Alice Server" : "Server " + finger);
    a.insert(a.end(), {"--rdp-port", std::to_string(rdp_port)});
    if (debug) a.insert(a.end(), {"--debug", "1"});
    return a;
  }
  std::vector<std::string> client_args(bool debug = false) {
    auto a = host_args(dir_.path() + "cli01", 2, "cli01", "Laptop");
    if (debug) a.insert(a.end(), {"--debug", "1"});
    return a;
  }

  // Waits until the client has every machine of `ids` in state 2.
  void wait_synced(HostProcess& client, std::set<std::string> ids) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSyncWaitMs);
    while (!ids.empty() && std::chrono::steady_clock::now() < deadline) {
      const auto line = client.wait_for("event=machine", 500, {{"state", "2"}});
      if (line) ids.erase(fields_of(*line)["id"]);
    }
    ASSERT_TRUE(ids.empty()) << "not synchronised: " << *ids.begin() << "\n" << client.all_output();
  }

  // srv01 serving the echo and the client, both logged in, with the client
  // holding the direct path to srv01: srv01's machine id.
  std::string start_synced(HostProcess& server, HostProcess& client) {
    start_logged_in(server, server_args("srv01", echo_->port()));
    start_logged_in(client, client_args());
    const std::string id = machine_id("srv01");
    wait_synced(client, {id});
    return id;
  }

  uint16_t open_desktop(HostProcess& client, const std::string& id) {
    client.send("open-desktop " + id);
    const auto line = client.wait_for("event=desktop", 5000, {{"id", id}});
    EXPECT_TRUE(line) << client.all_output();
    if (!line) return 0;
    const auto f = fields_of(*line);
    EXPECT_TRUE(f.count("port")) << *line;
    return f.count("port") ? static_cast<uint16_t>(std::stoul(f.at("port"))) : 0;
  }

  std::unique_ptr<tools::EchoServer> echo_ =
      std::make_unique<tools::EchoServer>(kDesktopAddress, 0);
};

// Eight tunnels to one server and two to another at the same time, each
// moving 16 MiB both ways over the direct path: every echo arrives whole.
TEST_F(TunnelE2E, TenConcurrentTunnelsToTwoServersMoveSixteenMiBEachBothWays) {
  ASSERT_NE(echo_->port(), 0);
  HostProcess s1, s2, client;
  start_logged_in(s1, server_args("srv01", echo_->port()));
  start_logged_in(s2, server_args("srv02", echo_->port()));
  start_logged_in(client, client_args());
  const std::string id1 = machine_id("srv01"), id2 = machine_id("srv02");
  wait_synced(client, {id1, id2});
  const uint16_t p1 = open_desktop(client, id1), p2 = open_desktop(client, id2);
  ASSERT_NE(p1, 0);
  ASSERT_NE(p2, 0);
  ASSERT_NE(p1, p2);

  std::vector<std::unique_ptr<ProbeProcess>> probes;
  for (int i = 0; i < 10; ++i) {
    probes.push_back(std::make_unique<ProbeProcess>());
    ASSERT_TRUE(probes.back()->start(
        i < 8 ? p1 : p2, {"--bytes", std::to_string(16 << 20), "--pings", "20", "--seed",
                          std::to_string(i + 1), "--timeout", "90"}));
  }
  for (auto& p : probes) {
    const std::string out = p->finish(100000);
    EXPECT_TRUE(probe_ok(out)) << out;
  }
  EXPECT_GE(echo_->accepted(), 10u);
}

// The desktop client closes: the client side asks the server side to close its
// half, which closes its desktop-server connection and answers. Then the
// desktop server closes another tunnel: the client's socket ends too.
TEST_F(TunnelE2E, ClosingEitherSideEndsTheTunnelOnBoth) {
  HostProcess server, client;
  start_logged_in(server, server_args("srv01", echo_->port(), true));
  start_logged_in(client, client_args(true));
  const std::string id = machine_id("srv01");
  wait_synced(client, {id});
  const uint16_t port = open_desktop(client, id);
  ASSERT_NE(port, 0);

  ProbeProcess probe;
  ASSERT_TRUE(probe.start(port, {"--bytes", "65536", "--pings", "5"}));
  const std::string out = probe.finish(20000);
  ASSERT_TRUE(probe_ok(out)) << out;
  ASSERT_TRUE(wait_text(client, "CLD_MSG_RDP_DISCONN_RESP", 5000)) << client.all_output();
  server.drain(300);
  const std::string server_log = server.all_output();
  EXPECT_NE(server_log.find("CLD_MSG_RDP_DISCONN_REQU"), std::string::npos) << server_log;
  EXPECT_NE(server_log.find("remove connection id=" + machine_id("cli01")), std::string::npos);
  EXPECT_NE(client.all_output().find("tcp connection is closed."), std::string::npos);

  const int fd = connect_local(port);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(send(fd, "hello", 5, 0), 5);
  bool eof = false;
  std::string back;
  for (int i = 0; i < 50 && back.size() < 5 && !eof; ++i) back += read_for(fd, 100, &eof);
  ASSERT_EQ(back, "hello");
  echo_->close_all();
  read_for(fd, 5000, &eof);
  EXPECT_TRUE(eof) << "the client's socket stayed open after the desktop server closed";
  close(fd);
}

// Nothing listens at the server's desktop port: the server logs it and
// refuses, the client logs the refusal and closes the accepted socket.
TEST_F(TunnelE2E, UnreachableDesktopServerClosesTheAcceptedSocket) {
  uint16_t dead_port = 0;
  {
    tools::EchoServer gone(kDesktopAddress, 0);
    dead_port = gone.port();
  }
  HostProcess server, client;
  start_logged_in(server, server_args("srv01", dead_port, true));
  start_logged_in(client, client_args(true));
  const std::string id = machine_id("srv01");
  wait_synced(client, {id});
  const uint16_t port = open_desktop(client, id);
  ASSERT_NE(port, 0);
  const int fd = connect_local(port);
  ASSERT_GE(fd, 0);
  bool eof = false;
  read_for(fd, 8000, &eof);
  EXPECT_TRUE(eof);
  close(fd);
  const std::string refused = "can't connect rdp server(port:" + std::to_string(dead_port) + ")";
  EXPECT_TRUE(wait_text(server, refused, 3000)) << server.all_output();
  EXPECT_TRUE(wait_text(client, "server can't connect rdp server, so remove it.", 3000))
      << client.all_output();
}

// One listener per machine; log-off closes it, and the next login opens a
// new one that tunnels again.
TEST_F(TunnelE2E, OneListenerPerMachineClosedByLogoffAndReopenedAfterLogin) {
  HostProcess server, client;
  const std::string id = start_synced(server, client);
  const uint16_t port = open_desktop(client, id);
  ASSERT_NE(port, 0);
  EXPECT_EQ(open_desktop(client, id), port);
  const int open_fd = connect_local(port);
  ASSERT_GE(open_fd, 0);

  client.send("logoff");
  ASSERT_TRUE(client.wait_for("event=logoff", 6000, {{"status", "0"}})) << client.all_output();
  bool eof = false;
  read_for(open_fd, 3000, &eof);
  EXPECT_TRUE(eof) << "log-off left a tunnel open";
  close(open_fd);
  const int refused = connect_local(port);
  EXPECT_LT(refused, 0) << "log-off left the listener open";
  if (refused >= 0) close(refused);

  client.send("login");
  ASSERT_TRUE(client.wait_for("event=status", kLoggedInWaitMs, {{"status", "6"}}));
  wait_synced(client, {id});
  const uint16_t again = open_desktop(client, id);
  ASSERT_NE(again, 0);
  ProbeProcess probe;
  ASSERT_TRUE(probe.start(again, {"--bytes", std::to_string(1 << 20), "--pings", "5"}));
  const std::string out = probe.finish(20000);
  EXPECT_TRUE(probe_ok(out)) << out;
}

// The cloud hands out no candidates for the server: no direct socket ever
// exists and the tunnel runs over the cloud sockets.
TEST_F(TunnelE2E, TunnelRunsOverTheCloudSocketWithoutADirectPath) {
  HostProcess server, client;
  start_logged_in(server, server_args("srv01", echo_->port()));
  const std::string id = machine_id("srv01");
  ASSERT_EQ(cloud_.control("withhold " + id + " on").rfind("ok", 0), 0u);
  start_logged_in(client, client_args());
  ASSERT_TRUE(client.wait_for("event=machine", 5000, {{"id", id}})) << client.all_output();
  const uint16_t port = open_desktop(client, id);
  ASSERT_NE(port, 0);
  ProbeProcess probe;
  ASSERT_TRUE(probe.start(port, {"--bytes", std::to_string(4 << 20), "--pings", "10"}));
  const std::string out = probe.finish(60000);
  EXPECT_TRUE(probe_ok(out)) << out;
  client.drain(200);
  const std::string log = client.all_output();
  EXPECT_NE(log.find("event=path id=" + id + " path=CLOUD"), std::string::npos) << log;
  EXPECT_EQ(log.find("state=2"), std::string::npos) << "a direct path was made after all";
}

// A desktop client that stops reading holds back only its own tunnel: another
// tunnel of the same machine moves 16 MiB meanwhile, the session stays up, and
// the stalled one finishes with its echo whole once it reads again.
TEST_F(TunnelE2E, StalledDesktopClientStallsOnlyItsOwnTunnel) {
  HostProcess server, client;
  const std::string id = start_synced(server, client);
  const uint16_t port = open_desktop(client, id);
  ASSERT_NE(port, 0);

  ProbeProcess stalled, other;
  ASSERT_TRUE(stalled.start(port, {"--bytes", std::to_string(64 << 20), "--stall-ms", "6000",
                                   "--pings", "5", "--timeout", "90"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(other.start(port, {"--bytes", std::to_string(16 << 20), "--pings", "20", "--seed",
                                 "7", "--timeout", "30"}));
  const std::string other_out = other.finish(40000);
  const double other_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_TRUE(probe_ok(other_out)) << other_out;
  EXPECT_TRUE(stalled.running()) << "the stalled client finished before the other one";
  EXPECT_LT(other_s, 5.0) << "the other tunnel waited for the stalled one";

  client.send("status");
  EXPECT_TRUE(client.wait_for("status=", 2000, {{"status", "6"}})) << client.all_output();
  const std::string stalled_out = stalled.finish(90000);
  EXPECT_TRUE(probe_ok(stalled_out)) << stalled_out;
  client.drain(100);
  EXPECT_EQ(client.all_output().find("removed=1"), std::string::npos) << client.all_output();
}

// open_app learns the application's server from the cloud and opens that
// machine's listener; an application no machine serves (code 14) ends the
// wait with -3 at its time limit.
TEST_F(TunnelE2E, OpenAppTunnelsToTheServingMachineAndAnUnservedOneTimesOut) {
  HostProcess server, client;
  const std::string id = start_synced(server, client);
  client.send("open-app 5001");
  const auto app = client.wait_for("event=app app=5001", 8000);
  ASSERT_TRUE(app) << client.all_output();
  auto f = fields_of(*app);
  EXPECT_EQ(f["server"], id);
  EXPECT_EQ(f["real"], "5001");
  ASSERT_TRUE(f.count("port")) << *app;
  EXPECT_EQ(open_desktop(client, id), std::stoul(f["port"])) << "a second listener for the machine";
  ProbeProcess probe;
  ASSERT_TRUE(probe.start(static_cast<uint16_t>(std::stoul(f["port"])),
                          {"--bytes", std::to_string(1 << 20), "--pings", "5"}));
  const std::string out = probe.finish(20000);
  EXPECT_TRUE(probe_ok(out)) << out;

  const auto t0 = std::chrono::steady_clock::now();
  client.send("open-app 4242");
  const auto none = client.wait_for("event=app app=4242", 9000);
  ASSERT_TRUE(none) << client.all_output();
  EXPECT_EQ(fields_of(*none)["result"], "-3");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
}

// The cloud reports a closed tunnel (code 19) for the server machine with
// tunnel id 0: every tunnel to that machine ends.
TEST_F(TunnelE2E, CloudErrorNineteenClosesTheMachinesTunnels) {
  HostProcess server, client;
  const std::string id = start_synced(server, client);
  const uint16_t port = open_desktop(client, id);
  ASSERT_NE(port, 0);
  std::vector<int> fds;
  for (int i = 0; i < 2; ++i) {
    const int fd = connect_local(port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, "ping", 4, 0), 4);
    bool eof = false;
    std::string back;
    for (int k = 0; k < 50 && back.size() < 4 && !eof; ++k) back += read_for(fd, 100, &eof);
    ASSERT_EQ(back, "ping");
    fds.push_back(fd);
  }
  const std::string reply = cloud_.control("error " + machine_id("cli01") + " 19 0 " + id);
  ASSERT_EQ(reply.rfind("ok", 0), 0u) << reply;
  for (const int fd : fds) {
    bool eof = false;
    read_for(fd, 5000, &eof);
    EXPECT_TRUE(eof) << "a tunnel stayed open after code 19";
    close(fd);
  }
  client.send("status");
  EXPECT_TRUE(client.wait_for("status=", 2000, {{"status", "6"}, {"last_error", "19"}}));
}

}  // namespace
}  // namespace zc::testing
