// Throughput and small-message round trip through the development cloud's
// transfer server, next to a plain loopback TCP connection doing the same.
// Prints one key=value line per run.
//
//   relay_bench [BYTES] [ROUND_TRIPS]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "e2e/cloud_process.h"
#include "e2e/udt_client.h"
#include "protocol/msg_tunnel.h"
#include "protocol/msg_types.h"
#include "relay/relay_service.h"
#include "relay/trans_client.h"

using namespace zc::protocol;
using namespace zc::relay;
using Clock = std::chrono::steady_clock;

namespace {

// Messages in flight at most, as the tunnel's receive window allows.
constexpr uint64_t kWindow = 1024;
constexpr size_t kSmallData = 64 - rdp_data::kData;

class Counter : public TsMessageSink {
 public:
  bool on_ts_message(std::span<uint8_t>, size_t length, uint64_t) override {
    std::lock_guard<std::mutex> lock(mu);
    ++messages;
    bytes += length - rdp_data::kData;
    cv.notify_all();
    return echo.load();  // the buffer goes back unchanged
  }
  std::atomic<bool> echo{false};
  std::mutex mu;
  std::condition_variable cv;
  uint64_t messages = 0;
  uint64_t bytes = 0;
};

struct Machine {
  zc::testing::UdtClient cloud;
  TransIdentity id;
  Counter sink;
  RelayService relay;
};

bool login(zc::testing::CloudProcess& cloud, Machine& m, uint16_t type, const char* finger) {
  using namespace zc::testing;
  const HostPort& s = cloud.servers()[0];
  if (!m.cloud.connect(s.host, s.port)) return false;
  auto r = m.cloud.request(login_requ("alice", "alice-secret", type, finger, finger),
                           CLD_MSG_LOGIN_RESP);
  if (!r) return false;
  m.id = {type, reader(*r).u32(8), reader(*r).u64(12)};
  m.relay.start_relay_service(&m.sink);
  m.relay.init_trans(cloud.ts().host, std::to_string(cloud.ts().port), m.id);
  for (int i = 0; i < 500 && !m.relay.current()->logged_in(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return m.relay.current()->logged_in();
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void relay_run(Machine& cli, Machine& srv, uint64_t total, int trips) {
  const uint64_t peer = srv.id.machine_id;
  std::vector<uint8_t> payload(kRdpDataMax, 0xA5);
  const Packet big = build_rdp_data(1, peer, 1, payload);
  const uint64_t count = total / kRdpDataMax;
  const auto t0 = Clock::now();
  for (uint64_t i = 0; i < count; ++i) {
    {
      std::unique_lock<std::mutex> lock(srv.sink.mu);
      srv.sink.cv.wait_for(lock, std::chrono::seconds(10),
                           [&] { return i - srv.sink.messages < kWindow; });
    }
    if (!cli.relay.relay_send(big.bytes(), peer)) {
      std::fprintf(stderr, "relay_bench: relay refused message %llu\n",
                   static_cast<unsigned long long>(i));
      return;
    }
  }
  {
    std::unique_lock<std::mutex> lock(srv.sink.mu);
    srv.sink.cv.wait_for(lock, std::chrono::seconds(30),
                         [&] { return srv.sink.messages >= count; });
  }
  const double secs = seconds_since(t0);
  std::printf("run=relay bytes=%llu seconds=%.3f mbps=%.1f\n",
              static_cast<unsigned long long>(srv.sink.bytes), secs, srv.sink.bytes / secs / 1e6);

  srv.sink.echo = true;
  std::vector<uint8_t> small(kSmallData, 1);
  const Packet ping = build_rdp_data(1, peer, 2, small);
  std::vector<double> rtt;
  for (int i = 0; i < trips; ++i) {
    uint64_t before;
    {
      std::lock_guard<std::mutex> lock(cli.sink.mu);
      before = cli.sink.messages;
    }
    const auto t = Clock::now();
    cli.relay.relay_send(ping.bytes(), peer);
    std::unique_lock<std::mutex> lock(cli.sink.mu);
    if (!cli.sink.cv.wait_for(lock, std::chrono::seconds(5),
                              [&] { return cli.sink.messages > before; }))
      break;
    rtt.push_back(seconds_since(t) * 1e6);
  }
  std::printf("run=relay_rtt size=64 count=%zu median_us=%.0f\n", rtt.size(), median(rtt));
}

// The same two measurements over one loopback TCP connection without a relay.
void tcp_run(uint64_t total, int trips) {
  const int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(l, 1);
  socklen_t len = sizeof a;
  getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  const int c = socket(AF_INET, SOCK_STREAM, 0);
  connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
  const int s = accept(l, nullptr, nullptr);
  const int one = 1;
  setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const size_t msg = kRdpDataMax + rdp_data::kData;
  std::thread reader([&] {
    std::vector<uint8_t> b(1 << 16);
    uint64_t got = 0;
    while (got < total / kRdpDataMax * msg) {
      const ssize_t n = recv(s, b.data(), b.size(), 0);
      if (n <= 0) break;
      got += static_cast<uint64_t>(n);
    }
  });
  std::vector<uint8_t> m(msg, 0xA5);
  const auto t0 = Clock::now();
  for (uint64_t i = 0; i < total / kRdpDataMax; ++i) {
    if (send(c, m.data(), m.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(m.size())) break;
  }
  reader.join();
  const double secs = seconds_since(t0);
  const uint64_t data = total / kRdpDataMax * kRdpDataMax;
  std::printf("run=tcp bytes=%llu seconds=%.3f mbps=%.1f\n", static_cast<unsigned long long>(data),
              secs, data / secs / 1e6);
  std::vector<double> rtt;
  uint8_t p[64] = {};
  for (int i = 0; i < trips; ++i) {
    const auto t = Clock::now();
    if (send(c, p, sizeof p, 0) != sizeof p) break;
    size_t got = 0;
    while (got < sizeof p) {
      const ssize_t n = recv(s, p + got, sizeof p - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (send(s, p, sizeof p, 0) != sizeof p) break;
    got = 0;
    while (got < sizeof p) {
      const ssize_t n = recv(c, p + got, sizeof p - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    rtt.push_back(seconds_since(t) * 1e6);
  }
  std::printf("run=tcp_rtt size=64 count=%zu median_us=%.0f\n", rtt.size(), median(rtt));
  close(c);
  close(s);
  close(l);
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t total = argc > 1 ? std::stoull(argv[1]) : (256ull << 20);
  const int trips = argc > 2 ? std::stoi(argv[2]) : 2000;
  UDT::startup();
  int rc = 1;
  {
    zc::testing::CloudProcess cloud;
    Machine cli, srv;
    if (cloud.start() && login(cloud, srv, 0, "srv01") && login(cloud, cli, 1, "cli01")) {
      cli.relay.relay_peer(srv.id.machine_id);
      for (int i = 0; i < 500 && !cli.relay.peer_ready(srv.id.machine_id); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (cli.relay.peer_ready(srv.id.machine_id)) {
        relay_run(cli, srv, total, trips);
        tcp_run(total, trips);
        rc = 0;
      }
    }
    if (rc) std::fprintf(stderr, "relay_bench: could not set up the relay\n");
    cli.relay.stop_relay_service();
    srv.relay.stop_relay_service();
  }
  UDT::cleanup();
  return rc;
}
