// The relay e2e fixture: the development cloud, zelkora-host processes, the
// echo and probe tools, and helpers that drain the hosts while a probe runs.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/session_fixture.h"
#include "e2e/tool_process.h"
#include "e2e/udp_forwarder.h"

namespace zc::testing {

inline constexpr int kWaitMs = 15000;
inline constexpr long kTunnelBytes = 16l << 20;

inline size_t count_containing(const HostProcess& h, const std::string& text) {
  size_t n = 0;
  for (const auto& l : h.lines())
    if (l.find(text) != std::string::npos) ++n;
  return n;
}

inline size_t lines_with(const HostProcess& h, const std::string& a, const std::string& b) {
  size_t n = 0;
  for (const auto& l : h.lines())
    if (l.find(a) != std::string::npos && l.find(b) != std::string::npos) ++n;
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

  // Both hosts log in on their own UDP ports with the forwarder as each
  // other's only candidate (side 0 faces the client, side 1 the server); the
  // client logs in again so that it asks for the server at once. Ends with the
  // client's direct path through the forwarder and a ready relay key; `srv` is
  // the server's machine id. Check HasFatalFailure() after it.
  void meet_through_forwarder(UdpForwarder& fwd, const std::string& echo_port, HostProcess& client,
                              HostProcess& server, const std::vector<std::string>& extra,
                              std::string& srv) {
    const uint16_t cli_port = free_udp_port(), srv_port = free_udp_port();
    ASSERT_TRUE(cli_port && srv_port && cli_port != srv_port);
    ASSERT_TRUE(fwd.start(cli_port, srv_port));
    auto client_args = host_args(dir_.path() + "/cli", 2, "cli01", "Client");
    client_args.insert(client_args.end(),
                       {"--local-port", std::to_string(cli_port), "--trans-server", "1"});
    client_args.insert(client_args.end(), extra.begin(), extra.end());
    start_logged_in(client, client_args);
    const std::string cli = machine_id("cli01");
    ASSERT_FALSE(cli.empty());
    ASSERT_EQ(cloud_.control("candidates " + cli + " 127.0.0.1:" + std::to_string(fwd.port(1)))
                  .rfind("ok", 0),
              0u);
    auto server_args = host_args(dir_.path() + "/srv", 0, "srv01", "Server");
    server_args.insert(server_args.end(), {"--local-port", std::to_string(srv_port), "--rdp-port",
                                           echo_port, "--trans-server", "1"});
    server_args.insert(server_args.end(), extra.begin(), extra.end());
    start_logged_in(server, server_args);
    srv = machine_id("srv01");
    ASSERT_FALSE(srv.empty());
    ASSERT_EQ(cloud_.control("candidates " + srv + " 127.0.0.1:" + std::to_string(fwd.port(0)))
                  .rfind("ok", 0),
              0u);
    client.send("logoff");
    ASSERT_TRUE(client.wait_for("event=logoff", kWaitMs)) << client.all_output();
    client.send("login");
    ASSERT_TRUE(client.wait_for("event=login", kWaitMs, {{"result", "1"}})) << client.all_output();
    ASSERT_TRUE(client.wait_for("event=machine", 35000, {{"id", srv}, {"state", "2"}}))
        << client.all_output();
    met_at_ = client.mark();
    ASSERT_GT(fwd.forwarded(0), 0u);
    ASSERT_GT(fwd.forwarded(1), 0u);
    ASSERT_TRUE(wait_key_ready(client, server)) << cloud_.control("ts-keys");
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

  // Small tunnels through `port` until the client's path choice sends on the
  // direct socket, which it does from its first speed probe on (one probe
  // interval after the hosts met, later on a loaded machine). False after 30 s.
  bool wait_direct_sends(const std::string& port, HostProcess& client, HostProcess& server) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (lines_with(client, "event=send-path", "path=NAT") == 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      int rc = -1;
      run_probe(port, 64l << 10, client, server, &rc);
      client.drain(100);
    }
    return true;
  }

  // The client's lines that show machine `id` back in state 0 since the two
  // hosts met. The first listing of a machine may show state 0 as well, when
  // the client printed it before its connector started.
  size_t client_lost_machine(const HostProcess& client, const std::string& id) const {
    size_t n = 0;
    const auto& lines = client.lines();
    for (size_t i = met_at_; i < lines.size(); ++i)
      if (lines[i].find("event=machine id=" + id) != std::string::npos &&
          lines[i].find("state=0") != std::string::npos)
        ++n;
    return n;
  }

  // Prints both hosts' whole output when the test has failed by the time it
  // goes (declared after the hosts, so also when an assertion ended the test).
  struct DumpOnFailure {
    const HostProcess& client;
    const HostProcess& server;
    ~DumpOnFailure() {
      if (::testing::Test::HasFailure())
        std::fprintf(stderr, "---- client\n%s---- server\n%s", client.all_output().c_str(),
                     server.all_output().c_str());
    }
  };

  ToolProcess echo_;
  size_t met_at_ = 0;  // the client's line index just after the hosts met
};

}  // namespace zc::testing
