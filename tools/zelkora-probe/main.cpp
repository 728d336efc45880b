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
  uint64_t rate = 0;   // bytes per second the writer keeps to (0: as fast as it can)
  uint64_t burst = 0;  // bytes per burst, then gap_ms of silence (0: no bursts)
  int gap_ms = 0;
  int idle_ms = 0;      // the connection stays silent this long before the stream
  int progress_ms = 0;  // a progress line this often (0: none)
};

uint64_t wall_ms() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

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

// *failed (when given) tells a failed socket from a deadline that passed.
bool write_all(TcpSocket s, const uint8_t* p, size_t n, Clock::time_point deadline,
               std::atomic<bool>* failed = nullptr) {
  while (n) {
    const long k = zc::platform::tcp_write(s, p, n);
    if (k > 0) {
      p += k;
      n -= static_cast<size_t>(k);
    } else if (k == zc::platform::kTcpWouldBlock) {
      if (!wait_socket(s, true, deadline)) return false;
    } else {
      if (failed) *failed = true;
      return false;
    }
  }
  return true;
}

// How the echo ended, when it ended early.
enum class End { kNone, kEof, kReset, kTimeout };
const char* end_name(End e) {
  switch (e) {
    case End::kEof:
      return "eof";
    case End::kReset:
      return "reset";
    case End::kTimeout:
      return "timeout";
    default:
      return "done";
  }
}

// Reads up to n bytes once something arrived: the count, 0 when the peer
// ended, the deadline passed or the socket failed (which one goes to *end).
size_t read_some(TcpSocket s, uint8_t* p, size_t n, Clock::time_point deadline,
                 End* end = nullptr) {
  for (;;) {
    const long k = zc::platform::tcp_read(s, p, n);
    if (k > 0) return static_cast<size_t>(k);
    End e = End::kNone;
    if (k == 0) {
      e = End::kEof;
    } else if (k != zc::platform::kTcpWouldBlock) {
      e = End::kReset;
    } else if (!wait_socket(s, false, deadline)) {
      e = Clock::now() >= deadline ? End::kTimeout : End::kReset;
    }
    if (e == End::kNone) continue;
    if (end) *end = e;
    return 0;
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
    "                     [--seed S] [--stall-ms MS] [--timeout S] [--rate BYTES_PER_S]\n"
    "                     [--burst BYTES --gap-ms MS] [--idle-ms MS] [--progress-ms MS]\n"
    "       zelkora-probe -h|--help | --version\n"
    "Connects to A:P (127.0.0.1), sends N bytes (64 MiB) while it reads the echo back,\n"
    "checks its CRC-32C, then times K round trips of B bytes; one key=value line,\n"
    "exit 0 when the echo was equal. --rate paces the stream, --burst sends it in bursts\n"
    "with --gap-ms of silence between, --idle-ms keeps the connection silent first, and\n"
    "--progress-ms prints \"progress t_ms=WALL sent=S received=R\" that often.\n";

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
                                    {"--timeout", 1, 86400},        {"--address", 0, 0},
                                    {"--rate", 0, UINT64_MAX >> 1}, {"--burst", 0, UINT64_MAX >> 1},
                                    {"--gap-ms", 0, 3600000},       {"--idle-ms", 0, 86400000},
                                    {"--progress-ms", 0, 3600000}};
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
    } else if (a == "--rate") {
      o.rate = n;
    } else if (a == "--burst") {
      o.burst = n;
    } else if (a == "--gap-ms") {
      o.gap_ms = static_cast<int>(n);
    } else if (a == "--idle-ms") {
      o.idle_ms = static_cast<int>(n);
    } else if (a == "--progress-ms") {
      o.progress_ms = static_cast<int>(n);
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

  // The idle stretch: the connection open, nothing on it (bounded by the deadline).
  if (o.idle_ms > 0)
    std::this_thread::sleep_until(
        std::min(deadline, Clock::now() + std::chrono::milliseconds(o.idle_ms)));

  // Bulk: writer and reader run independently, as a real desktop client does.
  const Clock::time_point start = Clock::now();
  uint32_t crc_sent = 0;
  std::atomic<bool> write_ok{true};
  // A reset is reported to the first call on the socket only: when the
  // writer's send took it, the reader sees a plain end of stream after it.
  std::atomic<bool> write_failed{false};
  std::atomic<uint64_t> sent{0}, received{0};
  std::atomic<bool> reading{true};
  std::thread writer([&] {
    zc::tools::StreamGenerator gen(o.seed);
    zc::tools::Crc32c crc;
    std::vector<uint8_t> buf(1 << 16);
    // A paced stream writes in slices of a fiftieth of a second.
    size_t slice = buf.size();
    if (o.rate > 0) slice = static_cast<size_t>(std::clamp<uint64_t>(o.rate / 50, 1, buf.size()));
    if (o.burst > 0) slice = static_cast<size_t>(std::min<uint64_t>(slice, o.burst));
    uint64_t in_burst = 0;
    for (uint64_t left = o.bytes; left;) {
      uint64_t room = std::min<uint64_t>(left, slice);
      if (o.burst > 0) room = std::min(room, o.burst - in_burst);
      const size_t n = static_cast<size_t>(room);
      gen.fill(buf.data(), n);
      crc.update(buf.data(), n);
      if (!write_all(fd, buf.data(), n, deadline, &write_failed)) {
        write_ok = false;
        break;
      }
      left -= n;
      sent += n;
      if (o.rate > 0) {
        const auto due = start + std::chrono::microseconds(sent * 1000000 / o.rate);
        std::this_thread::sleep_until(std::min(due, deadline));
      }
      if (o.burst > 0 && (in_burst += n) >= o.burst) {
        in_burst = 0;
        std::this_thread::sleep_until(
            std::min(deadline, Clock::now() + std::chrono::milliseconds(o.gap_ms)));
      }
      if (Clock::now() >= deadline) {
        write_ok = false;
        break;
      }
    }
    crc_sent = crc.value();
  });
  std::thread progress;
  if (o.progress_ms > 0) {
    progress = std::thread([&] {
      while (reading) {
        for (int w = 0; reading && w < o.progress_ms; w += 10)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::printf("progress t_ms=%llu sent=%llu received=%llu\n",
                    static_cast<unsigned long long>(wall_ms()),
                    static_cast<unsigned long long>(sent.load()),
                    static_cast<unsigned long long>(received.load()));
        std::fflush(stdout);
      }
    });
  }
  if (o.stall_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(o.stall_ms));
  zc::tools::Crc32c crc_back;
  // The echo is checked against the stream as it arrives: a cut stream is
  // then told from a corrupted one (first_bad, the offset of the first wrong byte).
  zc::tools::StreamGenerator expect(o.seed);
  std::vector<uint8_t> buf(1 << 16), want_buf(buf.size());
  long long first_bad = -1;
  End end = End::kNone;
  while (received < o.bytes) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(o.bytes - received, buf.size()));
    const size_t k = read_some(fd, buf.data(), want, deadline, &end);
    if (k == 0) break;
    crc_back.update(buf.data(), k);
    expect.fill(want_buf.data(), k);
    if (first_bad < 0 && std::memcmp(buf.data(), want_buf.data(), k) != 0) {
      size_t i = 0;
      while (buf[i] == want_buf[i]) ++i;
      first_bad = static_cast<long long>(received + i);
    }
    received += k;
  }
  if (end == End::kEof) {
    // The writer's failed send may be a moment behind the reader's end.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (write_failed) end = End::kReset;
  }
  if (end != End::kNone) {
    // The echo ended: the writer cannot finish either.
    zc::platform::tcp_shutdown_send(fd);
  }
  writer.join();
  reading = false;
  if (progress.joinable()) progress.join();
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
  // bytes_sent is what the stream was to be; written what went into the socket.
  std::printf(
      "result=%s bytes_sent=%llu bytes_received=%llu crc_sent=%08x crc_received=%08x "
      "seconds=%.3f mib_per_s=%.1f pings=%zu rtt_median_us=%.0f rtt_p99_us=%.0f written=%llu "
      "end=%s first_bad=%lld t_ms=%llu\n",
      ok ? "ok" : "mismatch", static_cast<unsigned long long>(o.bytes),
      static_cast<unsigned long long>(received.load()), crc_sent, crc_back.value(), bulk_s,
      bulk_s > 0 ? static_cast<double>(received) / (1 << 20) / bulk_s : 0.0, rtts.size(), median,
      p99, static_cast<unsigned long long>(sent.load()), end_name(end), first_bad,
      static_cast<unsigned long long>(wall_ms()));
  std::fflush(stdout);
  return ok ? 0 : 1;
}
