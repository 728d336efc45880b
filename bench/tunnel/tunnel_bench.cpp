// Tunnel benchmark on loopback: TCP through a tunnel (two connection lists
// over our transport, in this process) to the echo stand-in, the same tunnel
// wholly through the development cloud's transfer server, our raw transport
// between two zudt processes (a rendezvous pair, one echoing), and direct TCP
// to the stand-in. Each run moves BYTES each way at once and times 64-byte
// round trips; one key=value line per run, then the ratios.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/debug_log.h"
#include "tools/common/echo_server.h"
#include "tools/common/zstream.h"
#include "transport/udt.h"
#include "tunnel/udt_pair_context.h"
#ifdef ZC_BENCH_RELAY
#include "tunnel/relay_pair.h"
#endif

using namespace std::chrono;
namespace zt = zc::transport;

namespace {

constexpr uint64_t kClient = 0x800000000000000Aull;
constexpr uint64_t kServer = 0x800000000000000Bull;
constexpr int kRoundTrips = 2000;

struct Result {
  double mbps = 0;  // 10^6 bytes per second, each way
  double median_us = 0, p99_us = 0;
};

zt::UDTSOCKET rendezvous_socket() {
  const zt::UDTSOCKET s = zt::udt_create_socket(AF_INET, 1, 0);
  const bool yes = true, no = false;
  const int mss = 1000, timeout = 10;
  zt::udt_setsockopt(s, 0, zt::UDT_MSS, &mss, sizeof mss);
  zt::udt_setsockopt(s, 0, zt::UDT_SNDSYN, &no, sizeof no);
  zt::udt_setsockopt(s, 0, zt::UDT_REUSEADDR, &yes, sizeof yes);
  zt::udt_setsockopt(s, 0, zt::UDT_RENDEZVOUS, &yes, sizeof yes);
  zt::udt_setsockopt(s, 0, zt::UDT_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  zt::udt_bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return s;
}

sockaddr_in address_of(zt::UDTSOCKET s) {
  sockaddr_in a{};
  int len = sizeof a;
  zt::udt_getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  return a;
}

bool connect_pair(zt::UDTSOCKET* a, zt::UDTSOCKET* b) {
  *a = rendezvous_socket();
  *b = rendezvous_socket();
  sockaddr_in aa = address_of(*a), ab = address_of(*b);
  auto other = std::async(std::launch::async, [&] {
    return zt::udt_connect(*b, reinterpret_cast<sockaddr*>(&aa), sizeof aa);
  });
  const int r = zt::udt_connect(*a, reinterpret_cast<sockaddr*>(&ab), sizeof ab);
  return r == 0 && other.get() == 0;
}

// A byte pipe: TCP or our transport.
struct Pipe {
  virtual ~Pipe() = default;
  virtual long send(const char* p, size_t n) = 0;  // < 0: error; 0: no room
  virtual long recv(char* p, size_t n) = 0;        // < 0: error; 0: nothing yet
};

struct TcpPipe : Pipe {
  int fd;
  explicit TcpPipe(int socket_fd) : fd(socket_fd) {}
  ~TcpPipe() override { close(fd); }
  long send(const char* p, size_t n) override {
    pollfd q{fd, POLLOUT, 0};
    if (poll(&q, 1, 10) <= 0) return 0;
    const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    return k < 0 ? (errno == EAGAIN ? 0 : -1) : k;
  }
  long recv(char* p, size_t n) override {
    pollfd q{fd, POLLIN, 0};
    if (poll(&q, 1, 10) <= 0) return 0;
    const ssize_t k = ::recv(fd, p, n, MSG_DONTWAIT);
    return k == 0 ? -1 : k < 0 ? (errno == EAGAIN ? 0 : -1) : k;
  }
};

struct UdtPipe : Pipe {
  zt::UDTSOCKET s;
  explicit UdtPipe(zt::UDTSOCKET socket) : s(socket) {}
  long send(const char* p, size_t n) override {
    const int k = zt::udt_send(s, p, static_cast<int>(std::min<size_t>(n, 1 << 20)), 0);
    if (k < 0 && zt::udt_last_error().code() == 6001) {
      std::this_thread::sleep_for(microseconds(100));
      return 0;
    }
    return k;
  }
  long recv(char* p, size_t n) override {
    const int k = zt::udt_recv(s, p, static_cast<int>(std::min<size_t>(n, 1 << 20)), 0);
    if (k < 0 && zt::udt_last_error().code() == 6003) return 0;  // receive timeout
    return k;
  }
};

int tcp_connect(uint32_t ip, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(ip);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::fprintf(stderr, "connect failed\n");
    std::exit(1);
  }
  return fd;
}

bool send_all(Pipe& p, const char* d, size_t n, steady_clock::time_point end) {
  while (n > 0) {
    if (steady_clock::now() > end) return false;
    const long k = p.send(d, n);
    if (k < 0) return false;
    d += k;
    n -= size_t(k);
  }
  return true;
}

bool recv_all(Pipe& p, char* d, size_t n, steady_clock::time_point end) {
  while (n > 0) {
    if (steady_clock::now() > end) return false;
    const long k = p.recv(d, n);
    if (k < 0) return false;
    d += k;
    n -= size_t(k);
  }
  return true;
}

// `bytes` out and the same back at once (the far end echoes); then round trips.
Result measure(Pipe& p, size_t bytes) {
  Result r;
  const auto end = steady_clock::now() + seconds(300);
  const auto t0 = steady_clock::now();
  auto writer = std::async(std::launch::async, [&] {
    zc::tools::StreamGenerator gen(1);
    std::vector<char> buf(1 << 16);
    for (size_t left = bytes; left > 0;) {
      const size_t n = std::min(left, buf.size());
      gen.fill(buf.data(), n);
      if (!send_all(p, buf.data(), n, end)) return false;
      left -= n;
    }
    return true;
  });
  // The echo must bring back the very bytes sent: the reader regenerates
  // the stream and compares, so a count that matches cannot hide a corruption.
  std::vector<char> buf(1 << 16), want(1 << 16);
  zc::tools::StreamGenerator expect(1);
  bool ok = true, same = true;
  for (size_t left = bytes; left > 0 && ok;) {
    const size_t n = std::min(left, buf.size());
    ok = recv_all(p, buf.data(), n, end);
    expect.fill(want.data(), n);
    if (ok && std::memcmp(buf.data(), want.data(), n) != 0) same = false;
    left -= n;
  }
  ok = writer.get() && ok;
  const double s = duration<double>(steady_clock::now() - t0).count();
  if (!ok || !same) {
    std::fprintf(stderr, "transfer failed: %s\n", ok ? "echoed bytes differ" : "short");
    std::exit(1);
  }
  r.mbps = double(bytes) / s / 1e6;
  std::vector<double> rtt;
  char msg[64] = {}, back[64];
  for (int i = 0; i < kRoundTrips; ++i) {
    std::memset(msg, i & 0xFF, sizeof msg);
    const auto a = steady_clock::now();
    if (!send_all(p, msg, sizeof msg, end) || !recv_all(p, back, sizeof back, end) ||
        std::memcmp(msg, back, sizeof msg) != 0) {
      std::fprintf(stderr, "round trip failed\n");
      std::exit(1);
    }
    rtt.push_back(duration<double, std::micro>(steady_clock::now() - a).count());
  }
  std::sort(rtt.begin(), rtt.end());
  r.median_us = rtt[rtt.size() / 2];
  r.p99_us = rtt[rtt.size() * 99 / 100];
  return r;
}

uint16_t free_udp_port() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Our raw transport between two processes: a zudt rendezvous pair, one side
// echoing, the other sending `bytes` while it reads them back, then timing
// round trips.
Result measure_zudt(const std::string& zudt, size_t bytes) {
  const std::string pa = std::to_string(free_udp_port()), pb = std::to_string(free_udp_port());
  std::vector<std::string> echo_args = {zudt,     "rendezvous", "--local-port",
                                        pb,       "--peers",    "127.0.0.1:" + pa,
                                        "--pair", "2,0,1,0",    "--echo"};
  std::vector<char*> argv;
  for (auto& a : echo_args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t echo_pid = 0;
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  const int spawned = posix_spawn(&echo_pid, zudt.c_str(), &quiet, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&quiet);
  if (spawned != 0) {
    std::fprintf(stderr, "cannot start %s\n", zudt.c_str());
    std::exit(1);
  }
  const std::string cmd = zudt + " rendezvous --local-port " + pa + " --peers 127.0.0.1:" + pb +
                          " --pair 1,0,2,0 --both " + std::to_string(bytes) + " --count " +
                          std::to_string(kRoundTrips) + " --size 64";
  std::string line;
  if (FILE* f = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, f)) line += buf;
    pclose(f);
  }
  int status = 0;
  waitpid(echo_pid, &status, 0);
  std::map<std::string, std::string> kv;
  std::istringstream in(line);
  for (std::string t; in >> t;) {
    const size_t eq = t.find('=');
    if (eq != std::string::npos) kv[t.substr(0, eq)] = t.substr(eq + 1);
  }
  if (!kv.count("mbps")) {
    std::fprintf(stderr, "zudt failed: %s\n", line.c_str());
    std::exit(1);
  }
  Result r;
  r.mbps = std::stod(kv["mbps"]);
  r.median_us = std::stod(kv["median_us"]);
  r.p99_us = std::stod(kv["p99_us"]);
  return r;
}

void print(const char* name, const Result& r) {
  std::printf("run=%s mbps=%.1f median_us=%.0f p99_us=%.0f\n", name, r.mbps, r.median_us, r.p99_us);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t bytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : (size_t(256) << 20);
  const std::string zudt = argc > 2 ? argv[2] : ZC_ZUDT_BIN;
  zc::log::set_mode(zc::log::kModeOff);
  zt::udt_startup();
  zc::tools::EchoServer echo(zc::tunnel::CRdpConnectionList::kDesktopServerAddress, 0);

  Result tunnel, raw, tcp;
  {
    zt::UDTSOCKET a, b;
    if (!connect_pair(&a, &b)) return 1;
    zc::tunnel::test::UdtPairSide client(kClient, kServer, a, 2);
    zc::tunnel::test::UdtPairSide server(kServer, kClient, b, 0);
    server.list->set_rdp_port(echo.port());
    const uint16_t port = client.list->create_listener(kServer);
    TcpPipe p(tcp_connect(0x7F000001, port));
    tunnel = measure(p, bytes);
  }
#ifdef ZC_BENCH_RELAY
  Result relayed;
  {
    zc::bench::RelayCloud cloud;
    zc::bench::RelayMachine srv, cli;
    if (!cloud.start() || !cloud.login(srv, 0, "srv01") || !cloud.login(cli, 2, "cli01") ||
        !zc::bench::relay_pair_ready(cli, srv)) {
      std::fprintf(stderr, "cannot set up the relay\n");
      return 1;
    }
    {
      zc::bench::RelayPairSide client(cli, 2);
      zc::bench::RelayPairSide server(srv, 0);
      server.list->set_rdp_port(echo.port());
      const uint16_t port = client.list->create_listener(srv.id.machine_id);
      {
        TcpPipe p(tcp_connect(0x7F000001, port));
        relayed = measure(p, bytes);
      }
      // Their I/O threads call into the sides.
      cli.relay.stop_relay_service();
      srv.relay.stop_relay_service();
    }
  }
#endif
  raw = measure_zudt(zudt, bytes);
  {
    TcpPipe p(tcp_connect(zc::tunnel::CRdpConnectionList::kDesktopServerAddress, echo.port()));
    tcp = measure(p, bytes);
  }
  print("tunnel", tunnel);
#ifdef ZC_BENCH_RELAY
  print("tunnel_relay", relayed);
#endif
  print("transport", raw);
  print("tcp", tcp);
  std::printf("ratio=tunnel/transport mbps=%.2f median_us_diff=%.0f\n", tunnel.mbps / raw.mbps,
              tunnel.median_us - raw.median_us);
  std::printf("ratio=tunnel/tcp mbps=%.2f\n", tunnel.mbps / tcp.mbps);
#ifdef ZC_BENCH_RELAY
  std::printf("ratio=tunnel_relay/tunnel mbps=%.2f median_us_diff=%.0f\n",
              relayed.mbps / tunnel.mbps, relayed.median_us - tunnel.median_us);
  std::printf("ratio=tunnel_relay/tcp mbps=%.2f\n", relayed.mbps / tcp.mbps);
#endif
  zt::udt_cleanup();
  return 0;
}
