// zelkora-probe: the desktop-client stand-in of the demo and the tunnel e2e
// tests. It connects to a local port (a tunnel's listener), writes a
// deterministic stream while it reads the echo back on another thread, checks
// the echo's CRC-32C against what it sent, then times round trips of small
// messages. One line of key=value pairs; exit 0 when the echo was equal.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tools/common/zstream.h"

namespace {

using Clock = std::chrono::steady_clock;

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
bool wait_fd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int r = poll(&p, 1, static_cast<int>(std::min<long long>(left, 200)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

bool write_all(int fd, const uint8_t* p, size_t n, Clock::time_point deadline) {
  while (n) {
    const ssize_t k = send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (k > 0) {
      p += k;
      n -= static_cast<size_t>(k);
    } else if (k < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!wait_fd(fd, POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Reads exactly n bytes (or until the peer ends or the deadline passes).
size_t read_n(int fd, uint8_t* p, size_t n, Clock::time_point deadline) {
  size_t got = 0;
  while (got < n) {
    const ssize_t k = recv(fd, p + got, n - got, MSG_DONTWAIT);
    if (k > 0) {
      got += static_cast<size_t>(k);
    } else if (k < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!wait_fd(fd, POLLIN, deadline)) break;
    } else {
      break;
    }
  }
  return got;
}

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return false;
    const char* v = argv[++i];
    if (a == "--address") {
      o.address = v;
    } else if (a == "--port") {
      o.port = std::strtol(v, nullptr, 10);
    } else if (a == "--bytes") {
      o.bytes = std::strtoull(v, nullptr, 10);
    } else if (a == "--pings") {
      o.pings = std::atoi(v);
    } else if (a == "--ping-size") {
      o.ping_size = std::atoi(v);
    } else if (a == "--seed") {
      o.seed = std::strtoull(v, nullptr, 10);
    } else if (a == "--stall-ms") {
      o.stall_ms = std::atoi(v);
    } else if (a == "--timeout") {
      o.timeout_s = std::atoi(v);
    } else {
      return false;
    }
  }
  return o.port > 0 && o.port <= 65535 && o.pings >= 0 && o.ping_size > 0 && o.ping_size <= 65536 &&
         o.timeout_s > 0 && o.stall_ms >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: zelkora-probe --port P [--address A] [--bytes N] [--pings K] "
                 "[--ping-size B] [--seed S] [--stall-ms MS] [--timeout S]\n");
    return 2;
  }
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(o.timeout_s);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(o.port));
  if (fd < 0 || inet_pton(AF_INET, o.address.c_str(), &sa.sin_addr) != 1 ||
      connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    std::printf("result=connect-failed error=%d\n", errno);
    return 1;
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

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
    const ssize_t k = recv(fd, buf.data(), want, MSG_DONTWAIT);
    if (k > 0) {
      crc_back.update(buf.data(), static_cast<size_t>(k));
      received += static_cast<uint64_t>(k);
    } else if (k < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!wait_fd(fd, POLLIN, deadline)) break;
    } else {
      break;
    }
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
  close(fd);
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
