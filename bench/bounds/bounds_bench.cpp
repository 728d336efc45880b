// What an account of many machines and one peer's flood of connection
// requests cost the host:
//   bounds_bench machines N   N records with an unreachable candidate each:
//                             threads, resident memory, and the longest wait
//                             from a record's creation to its attempt's start
//   bounds_bench requests N   N relayed connection requests from one machine
//                             to a server side with a desktop server that
//                             accepts everything: descriptors, memory, answers
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/debug_log.h"
#include "peers/remote_machine_table.h"
#include "platform/clock.h"
#include "platform/tcp_socket.h"
#include "protocol/msg_tunnel.h"
#include "protocol/msg_types.h"
#include "transport/udt.h"
#include "tunnel/connection_list.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace udt = zc::transport;

size_t entries(const char* dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (const dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

long rss_kb() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kb = -1;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmRSS: %ld kB", &kb) == 1) break;
  std::fclose(f);
  return kb;
}

// ---- machines ----

class Session : public zc::peers::PeerContext {
 public:
  explicit Session(uint16_t port) : port_(port) {}
  uint16_t local_port() const override { return port_; }
  bool session_alive() const override { return true; }
  void send_hello(udt::UDTSOCKET) override {}
  bool relay_peer_ready(uint64_t) override { return false; }
  void on_peer_synced(uint64_t, udt::UDTSOCKET) override {}

 private:
  uint16_t port_;
};

std::mutex g_mu;
std::vector<Clock::time_point> g_added, g_started;
uint64_t g_base = 0;

void on_log(const char* line) {
  static std::atomic<int> shown{0};
  if (std::getenv("BOUNDS_LOG") && shown.fetch_add(1) < 40) std::fprintf(stderr, "%s", line);
  const char* p = std::strstr(line, "connect_rendezvous: machine<0x");
  unsigned long long id = 0;
  if (!p || std::sscanf(p, "connect_rendezvous: machine<0x%llx>", &id) != 1) return;
  const auto now = Clock::now();
  std::lock_guard<std::mutex> g(g_mu);
  const size_t i = static_cast<size_t>(id - g_base);
  if (i < g_started.size()) g_started[i] = now;
}

int machines(size_t n) {
  udt::udt_startup();
  // The session's cloud socket holds the port the rendezvous sockets share.
  const udt::UDTSOCKET anchor = udt::udt_create_socket(AF_INET, SOCK_STREAM, 0);
  const bool yes = true;
  const int mss = zc::peers::kRendezvousMss;  // sockets share a port only with one MSS
  udt::udt_setsockopt(anchor, 0, udt::UDT_MSS, &mss, sizeof mss);
  udt::udt_setsockopt(anchor, 0, udt::UDT_REUSEADDR, &yes, sizeof yes);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  udt::udt_bind(anchor, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int len = sizeof a;
  udt::udt_getsockname(anchor, reinterpret_cast<sockaddr*>(&a), &len);
  // A loopback port where nothing listens: every attempt runs to its deadline.
  const int probe = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in dead{};
  dead.sin_family = AF_INET;
  dead.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(probe, reinterpret_cast<sockaddr*>(&dead), sizeof dead);
  socklen_t dl = sizeof dead;
  getsockname(probe, reinterpret_cast<sockaddr*>(&dead), &dl);
  close(probe);
  zc::peers::PeerAddress nowhere{};
  std::strcpy(nowhere.ip, "127.0.0.1");
  nowhere.port = ntohs(dead.sin_port);

  g_base = 0x10000;
  g_added.assign(n, {});
  g_started.assign(n, {});
  zc::log::set_callback(&on_log);
  zc::log::set_mode(zc::log::kModeCallback);
  const size_t threads_before = entries("/proc/self/task");
  const long rss_before = rss_kb();
  size_t peak_threads = 0;
  {
    Session session(ntohs(a.sin_port));
    zc::peers::CRemoteMachineTable table(session);
    const auto t0 = Clock::now();
    for (size_t i = 0; i < n; ++i) {
      {
        std::lock_guard<std::mutex> g(g_mu);
        g_added[i] = Clock::now();
      }
      table.add_machine(g_base + i, 0xA1, "m", &nowhere, 1);
    }
    const auto added = Clock::now();
    // Wait until every attempt has started (bounded: 60 s).
    for (int k = 0; k < 6000; ++k) {
      peak_threads = std::max(peak_threads, entries("/proc/self/task"));
      std::lock_guard<std::mutex> g(g_mu);
      size_t started = 0;
      for (const auto& t : g_started)
        if (t != Clock::time_point{}) ++started;
      if (started == n) break;
      g_mu.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      g_mu.lock();
    }
    double worst_ms = 0;
    size_t started = 0;
    {
      std::lock_guard<std::mutex> g(g_mu);
      for (size_t i = 0; i < n; ++i) {
        if (g_started[i] == Clock::time_point{}) continue;
        ++started;
        worst_ms = std::max(
            worst_ms, std::chrono::duration<double, std::milli>(g_started[i] - g_added[i]).count());
      }
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    peak_threads = std::max(peak_threads, entries("/proc/self/task"));
    std::printf(
        "machines=%zu started=%zu running=%zu threads_before=%zu threads_peak=%zu "
        "rss_before_kb=%ld rss_kb=%ld add_ms=%.1f worst_start_ms=%.1f\n",
        n, started, table.connectors_running(), threads_before, peak_threads, rss_before, rss_kb(),
        std::chrono::duration<double, std::milli>(added - t0).count(), worst_ms);
    zc::log::set_mode(zc::log::kModeOff);
  }
  udt::udt_close(anchor);
  udt::udt_cleanup();
  return 0;
}

// ---- requests ----

class Context : public zc::tunnel::TunnelContext {
 public:
  zc::protocol::MsgIds ids() override { return {7, kSelf}; }
  bool has_session() override { return true; }
  int status() override { return 6; }
  int cloud_socket() override { return -1; }
  uint32_t socket_of(uint64_t) override { return 0; }
  bool socket_connected(uint32_t) override { return false; }
  int64_t send_room(int) override { return 0; }
  zc::protocol::SendResult send_packet(int, zc::protocol::MsgBytes m) override {
    return {static_cast<int>(m.size()), zc::protocol::SendStatus::kSent};
  }
  void set_path_nat(uint64_t) override {}
  void set_path_ts(uint64_t) override {}
  uint64_t now_us() override { return zc::platform::now_us(); }
  static constexpr uint64_t kSelf = 0x8000000000000001ull;
};

int requests(size_t n) {
  zc::log::set_mode(zc::log::kModeOff);
  uint16_t port = 0;
  const auto listener =
      zc::platform::tcp_listen(zc::tunnel::CRdpConnectionList::kDesktopServerAddress, 4096, &port);
  if (listener == zc::platform::kNoTcpSocket) return 1;
  // The desktop server stand-in takes every connection and holds it.
  std::atomic<bool> stop{false};
  std::vector<int> held;
  std::thread accepter([&] {
    while (!stop) {
      const auto s = zc::platform::tcp_accept(listener);
      if (s != zc::platform::kNoTcpSocket)
        held.push_back(static_cast<int>(s));
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  Context ctx;
  const size_t fds_before = entries("/proc/self/fd");
  const long rss_before = rss_kb();
  size_t opened = 0, refused = 0;
  {
    zc::tunnel::CRdpConnectionList list(ctx, 0, {false});
    list.set_rdp_port(port);
    const uint64_t peer = 0x42;
    for (size_t i = 0; i < n; ++i) {
      zc::protocol::RdpConn c;
      c.requester = peer;
      c.target = Context::kSelf;
      c.client_socket = static_cast<uint32_t>(1000 + i);
      const auto m =
          zc::protocol::build_rdp_conn(zc::protocol::CLD_MSG_RDP_CONN_REQU, {7, peer}, c);
      const auto answer = list.handle_rdp_conn_requ(m.bytes(), peer);
      if (answer && zc::protocol::parse_rdp_conn(answer.bytes())->result != 0)
        ++opened;
      else
        ++refused;
    }
    std::printf(
        "requests=%zu opened=%zu refused=%zu tunnels=%zu fds_before=%zu fds=%zu "
        "rss_before_kb=%ld rss_kb=%ld\n",
        n, opened, refused, list.size(), fds_before, entries("/proc/self/fd"), rss_before,
        rss_kb());
  }
  stop = true;
  accepter.join();
  for (int s : held) close(s);
  zc::platform::tcp_close_listener(listener);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bounds_bench machines|requests N\n");
    return 2;
  }
  const size_t n = std::strtoul(argv[2], nullptr, 10);
  if (std::strcmp(argv[1], "machines") == 0) return machines(n);
  if (std::strcmp(argv[1], "requests") == 0) return requests(n);
  return 2;
}
