// The relay e2e fixture: the development cloud, zelkora-host processes, the
// echo and probe tools, and helpers that drain the hosts while a probe runs.
#pragma once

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

inline constexpr int kWaitMs = 15000;
inline constexpr long kTunnelBytes = 16l << 20;

inline size_t count_containing(const HostProcess& h, const std::string& text) {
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

inline size_t lines_with(const HostProcess& h, const std::string& a, const std::string& b) {
  size_t n = 0;
  for (const auto& l : h.lines())
    if (l.find(a) != std::string::npos && l.find(b) != std::string::npos) ++n;
  return n;
}

}  // namespace zc::testing
