// zelkora-probe: the desktop-client stand-in of the demo and the tunnel e2e
// tests. It connects to a local port (a tunnel's listener), writes a
// deterministic stream while it reads the echo back on another thread, checks
// the echo's CRC-32C against what it sent, then times round trips of small
// messages. One line of key=value pairs; exit 0 when the echo was equal.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/binary_stdio.h"
#include "platform/net.h"
#include "platform/net_startup.h"
#include "platform/tcp_socket.h"
#include "tools/common/cli.h"
#include "tools/common/zstream.h"

namespace {

using Clock = std::chrono::steady_clock;
using zc::platform::TcpSocket;

struct Options {
  std::string address = "127.0.0.1";
  long port = 0;
  uint64_t bytes = 64ull << 20;
  int pings = 200;
  int ping_size = 64;
  uint64_t seed = 1;
  int stall_ms = 0;  // the reader waits this long before it reads anything
  int timeout_s = 60;
};

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Waits for the socket within the deadline; false when the deadline passed.
bool wait_socket(TcpSocket s, bool for_write, Clock::time_point deadline) {
  std::vector<zc::platform::PollEntry> wait(1);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    wait[0] = {};
    wait[0].socket = s;
    wait[0].want_read = !for_write;
    wait[0].want_write = for_write;
    const int r = zc::platform::tcp_poll(wait, static_cast<int>(std::min<long long>(left, 200)));
    if (r > 0) return true;
    if (r < 0) return false;
  }
}

bool write_all(TcpSocket s, const uint8_t* p, size_t n, Clock::time_point deadline) {
  while (n) {
    const long k = zc::platform::tcp_write(s, p, n);
    if (k > 0) {
      p += k;
      n -= static_cast<size_t>(k);
    } else if (k == zc::platform::kTcpWouldBlock) {
      if (!wait_socket(s, true, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Reads up to n bytes once something arrived: the count, 0 when the peer
// ended, the deadline passed or the socket failed.
size_t read_some(TcpSocket s, uint8_t* p, size_t n, Clock::time_point deadline) {
  for (;;) {
    const long k = zc::platform::tcp_read(s, p, n);
    if (k > 0) return static_cast<size_t>(k);
    if (k != zc::platform::kTcpWouldBlock || !wait_socket(s, false, deadline)) return 0;
  }
}

// Reads exactly n bytes (or until the peer ends or the deadline passes).
size_t read_n(TcpSocket s, uint8_t* p, size_t n, Clock::time_point deadline) {
  size_t got = 0;
  while (got < n) {
    const size_t k = read_some(s, p + got, n - got, deadline);
    if (k == 0) break;
    got += k;
  }
  return got;
}

constexpr const char* kUsage =
    "usage: zelkora-probe --port P [--address A] [--bytes N] [--pings K] [--ping-size B]\n"
    "                     [--seed S] [--stall-ms MS] [--timeout S]\n"
    "       zelkora-probe -h|--help | --version\n"
    "Connects to A:P (127.0.0.1), sends N bytes (64 MiB) while it reads the echo back,\n"
    "checks its CRC-32C, then times K round trips of B bytes; one key=value line,\n"
    "exit 0 when the echo was equal.\n";

bool to_u64(const std::string& s, uint64_t lo, uint64_t hi, uint64_t& v) {
  if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos || s.size() > 19)
    return false;
  v = std::strtoull(s.c_str(), nullptr, 10);
  return v >= lo && v <= hi;
}

// Empty on success, else the one-line fault.
std::string parse(int argc, char** argv, Options& o) {
  bool have_port = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    struct Bound {
      const char* name;
      uint64_t lo, hi;
    };
    static const Bound kBounds[] = {{"--port", 1, 65535},           {"--bytes", 0, UINT64_MAX >> 1},
                                    {"--pings", 0, 1 << 24},        {"--ping-size", 1, 65536},
                                    {"--seed", 0, UINT64_MAX >> 1}, {"--stall-ms", 0, 3600000},
                                    {"--timeout", 1, 86400},        {"--address", 0, 0}};
    const Bound* b = nullptr;
    for (const Bound& k : kBounds)
      if (a == k.name) b = &k;
    if (!b) return "unknown option " + a;
    if (i + 1 >= argc) return a + " needs a value";
    const std::string v = argv[++i];
    if (a == "--address") {
      in_addr ip{};
      if (inet_pton(AF_INET, v.c_str(), &ip) != 1)
        return "--address " + v + " is not an IPv4 address";
      o.address = v;
      continue;
    }
    uint64_t n = 0;
    if (!to_u64(v, b->lo, b->hi, n))
      return a + " " + v + " is not a number from " + std::to_string(b->lo) + " to " +
             std::to_string(b->hi);
    if (a == "--port") {
      o.port = static_cast<long>(n);
      have_port = true;
    } else if (a == "--bytes") {
      o.bytes = n;
    } else if (a == "--pings") {
      o.pings = static_cast<int>(n);
    } else if (a == "--ping-size") {
      o.ping_size = static_cast<int>(n);
    } else if (a == "--seed") {
      o.seed = n;
    } else if (a == "--stall-ms") {
      o.stall_ms = static_cast<int>(n);
    } else {
      o.timeout_s = static_cast<int>(n);
    }
  }
  return have_port ? "" : "--port is required";
}

}  // namespace

int main(int argc, char** argv) {
  if (const int r = zc::tools::help_or_version(argc, argv, "zelkora-probe", kUsage); r >= 0)
    return r;
  // Before the address is parsed: the Windows socket layer wants it first.
  const bool net = zc::platform::net_startup();
  Options o;
  if (const std::string fault = parse(argc, argv, o); !fault.empty())
    return zc::tools::usage_error("zelkora-probe", fault.c_str(), kUsage);
  zc::platform::set_binary_stdio();
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(o.timeout_s);
  in_addr ip{};
  if (!net || inet_pton(AF_INET, o.address.c_str(), &ip) != 1) {
    std::printf("result=connect-failed error=bad-address\n");
    return 1;
  }
  const uint32_t timeout_ms = static_cast<uint32_t>(std::min(o.timeout_s, 3600)) * 1000u;
  const TcpSocket fd =
      zc::platform::tcp_connect(ntohl(ip.s_addr), static_cast<uint16_t>(o.port), timeout_ms);
  if (fd == zc::platform::kNoTcpSocket) {
    std::printf("result=connect-failed error=%d\n", zc::platform::tcp_error());
    return 1;
  }

  // Bulk: writer and reader run independently, as a real desktop client does.
  const Clock::time_point start = Clock::now();
  uint32_t crc_sent = 0;
  std::atomic<bool> write_ok{true};
  std::thread writer([&] {
    zc::tools::StreamGenerator gen(o.seed);
    zc::tools::Crc32c crc;
    std::vector<uint8_t> buf(1 << 16);
    for (uint64_t left = o.bytes; left;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
      gen.fill(buf.data(), n);
      crc.update(buf.data(), n);
      if (!write_all(fd, buf.data(), n, deadline)) {
        write_ok = false;
        break;
      }
      left -= n;
    }
    crc_sent = crc.value();
  });
  if (o.stall_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(o.stall_ms));
  zc::tools::Crc32c crc_back;
  uint64_t received = 0;
  std::vector<uint8_t> buf(1 << 16);
  while (received < o.bytes) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(o.bytes - received, buf.size()));
    const size_t k = read_some(fd, buf.data(), want, deadline);
    if (k == 0) break;
    crc_back.update(buf.data(), k);
    received += k;
  }
  writer.join();
  const double bulk_s = seconds_since(start);

  // Round trips: one small message at a time.
  std::vector<double> rtts;
  std::vector<uint8_t> ping(static_cast<size_t>(o.ping_size)), pong(ping.size());
  const bool bulk_ok = write_ok && received == o.bytes && crc_back.value() == crc_sent;
  for (int i = 0; bulk_ok && i < o.pings; ++i) {
    std::memset(ping.data(), static_cast<int>(i & 0xFF), ping.size());
    const Clock::time_point t = Clock::now();
    if (!write_all(fd, ping.data(), ping.size(), deadline)) break;
    if (read_n(fd, pong.data(), pong.size(), deadline) != pong.size() || pong != ping) break;
    rtts.push_back(seconds_since(t) * 1e6);
  }
  zc::platform::tcp_close(fd);
  std::sort(rtts.begin(), rtts.end());
  const double median = rtts.empty() ? 0 : rtts[rtts.size() / 2];
  const double p99 = rtts.empty() ? 0 : rtts[std::min(rtts.size() - 1, rtts.size() * 99 / 100)];
  const bool ok = bulk_ok && static_cast<int>(rtts.size()) == o.pings;
  std::printf(
      "result=%s bytes_sent=%llu bytes_received=%llu crc_sent=%08x crc_received=%08x "
      "seconds=%.3f mib_per_s=%.1f pings=%zu rtt_median_us=%.0f rtt_p99_us=%.0f\n",
      ok ? "ok" : "mismatch", static_cast<unsigned long long>(o.bytes),
      static_cast<unsigned long long>(received), crc_sent, crc_back.value(), bulk_s,
      bulk_s > 0 ? static_cast<double>(received) / (1 << 20) / bulk_s : 0.0, rtts.size(), median,
      p99);
  std::fflush(stdout);
  return ok ? 0 : 1;
}
