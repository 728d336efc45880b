// Hosts of one account that rendezvous with each other through a development
// cloud on loopback. Every host gets its own free UDP port, so the test knows
// which address each direct path must name.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "e2e/session_fixture.h"

namespace zc::testing {

inline constexpr int kRendezvousWaitMs = 15000;

// A loopback UDP port that was free a moment ago; nothing listens on it after.
// Drawn outside the system's range for automatic ports (32768-60999), so that
// no socket bound to port 0 elsewhere on the machine takes it before the host
// that is given it binds it.
inline uint16_t free_udp_port() {
  thread_local std::mt19937 rng{std::random_device{}()};
  for (int i = 0; i < 200; ++i) {
    const auto port = static_cast<uint16_t>(std::uniform_int_distribution<int>(20000, 32767)(rng));
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (free) return port;
  }
  return 0;
}

inline std::string loopback(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

class RendezvousE2E : public SessionE2E {
 protected:
  struct Peer {
    HostProcess process;
    std::string finger, name, id;
    uint16_t port = 0;
  };

  // Logs a host in on its own port (with the library log on standard output)
  // and learns its machine id from the cloud.
  void start_host(Peer& p, int client_type, const std::string& finger, const std::string& name,
                  const std::string& user = "alice", const std::string& password = "alice-secret") {
    p.finger = finger;
    p.name = name;
    p.port = free_udp_port();
    ASSERT_NE(p.port, 0);
    auto args = host_args(dir_.path() + finger, client_type, finger, name, user, password);
    args.insert(args.end(), {"--local-port", std::to_string(p.port), "--debug", "1"});
    start_logged_in(p.process, args);
    p.id = machine_id(finger);
    ASSERT_FALSE(p.id.empty()) << cloud_.control("list");
  }

  // The first line from index `from` on that starts with `prefix` and holds
  // every `want` key=value, in whatever order the host printed its lines.
  std::optional<std::string> find_line(Peer& host, const std::string& prefix,
                                       const std::map<std::string, std::string>& want, int ms,
                                       size_t from = 0) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      const auto& lines = host.process.lines();
      for (size_t i = from; i < lines.size(); ++i) {
        if (lines[i].rfind(prefix, 0) != 0) continue;
        const auto f = fields_of(lines[i]);
        const bool all = std::all_of(want.begin(), want.end(), [&](const auto& kv) {
          const auto it = f.find(kv.first);
          return it != f.end() && it->second == kv.second;
        });
        if (all) return lines[i];
      }
      if (Clock::now() >= deadline) return std::nullopt;
      host.process.drain(50);
    }
  }

  // The host's event line for `other` reaching state 2, printed at or after
  // line `from`.
  std::optional<std::string> synced(Peer& host, const Peer& other, int ms = kRendezvousWaitMs,
                                    size_t from = 0) {
    return find_line(host, "event=machine", {{"id", other.id}, {"state", "2"}}, ms, from);
  }

  // The `machines` listing: machine id -> the line's fields.
  std::map<std::string, std::map<std::string, std::string>> machines(Peer& host) {
    std::map<std::string, std::map<std::string, std::string>> out;
    host.process.send("machines");
    // Lines of an earlier listing are skipped by their count line first.
    for (int i = 0; i < 64; ++i) {
      const auto line = host.process.wait_for("machine", 3000);
      if (!line) break;
      const auto f = fields_of(*line);
      if (line->rfind("machines count=", 0) == 0) break;
      if (line->rfind("machine id=", 0) == 0) out[f.at("id")] = f;
    }
    return out;
  }

  void control_ok(const std::string& command) {
    const std::string reply = cloud_.control(command);
    ASSERT_EQ(reply.rfind("ok", 0), 0u) << command << ": " << reply;
  }

  // Lines the host printed that contain `text`.
  static int count_lines(const HostProcess& h, const std::string& text) {
    int n = 0;
    for (const auto& l : h.lines()) n += l.find(text) != std::string::npos;
    return n;
  }

  using Clock = std::chrono::steady_clock;
  static long ms_since(Clock::time_point t0) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
  }
};

}  // namespace zc::testing
