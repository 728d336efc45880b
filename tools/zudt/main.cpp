// zudt: a small command-line tool over the library's own transport, in the
// manner of netcat. Every result is one line of key=value pairs; errors go to
// standard error with a non-zero exit.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "log/debug_log.h"
#include "options.h"
#include "platform/addrinfo.h"
#include "platform/binary_stdio.h"
#include "platform/net.h"
#include "platform/process_times.h"
#include "tools/common/cli.h"
#include "tools/common/zstream.h"
#include "transport/udt.h"
#include "transport/udt_cc.h"

using namespace zc::transport;

namespace zudt {
namespace {

// Buffer size and the most handed to one udt_send, small enough for the int length the transport
// calls take.
constexpr int kChunk = 1 << 20;
// Sending ends with a wait for the peer's acknowledgements; it gives up when
// nothing more is acknowledged for this long.
constexpr auto kAckStall = std::chrono::seconds(30);

// User plus system time in seconds; callers subtract two readings to get the cost of a transfer.
double cpu_seconds() {
  zc::platform::ProcessTimes t;
  zc::platform::process_cpu_times(&t);
  return double(t.user_us + t.system_us) / 1e6;
}

// The steady clock isn't moved by changes to the system time. Its zero point is arbitrary, so only
// differences mean anything.
double now_s() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Adds the transport's last error, so call it directly after the transport call that failed; other
// errors belong in fail_plain. Both exit the process without running the destructors of local
// objects.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "zudt: %s: %s\n", what.c_str(), udt_last_error().message());
  std::exit(1);
}

[[noreturn]] void fail_plain(const std::string& what) {
  std::fprintf(stderr, "zudt: %s\n", what.c_str());
  std::exit(1);
}

// While a blocking call waits, says once a second on standard error what it
// waits for, when a person is watching (standard error is a terminal).
class WaitNotice {
 public:
  // `total_s` 0: no end is given.
  WaitNotice(std::string what, int total_s) {
    if (!zc::platform::stderr_is_terminal()) return;
    thread_ = std::thread([this, what = std::move(what), total_s] {
      std::unique_lock<std::mutex> lock(lock_);
      for (int s = 1; !cv_.wait_for(lock, std::chrono::seconds(1), [this] { return done_; }); ++s) {
        if (total_s > 0)
          std::fprintf(stderr, "waiting for %s (%d s of %d)\n", what.c_str(), s, total_s);
        else
          std::fprintf(stderr, "waiting for %s (%d s)\n", what.c_str(), s);
      }
    });
  }
  ~WaitNotice() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(lock_);
      done_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

std::string text(const Endpoint& e) { return e.host + ":" + std::to_string(e.port); }

// Numeric IPv4 addresses only: the tool never resolves names.
struct Resolved {
  // Owned by this struct and freed once, so a Resolved must not be copied. Pointers taken from the
  // list are valid only while it lives.
  addrinfo* info = nullptr;
  ~Resolved() {
    if (info) freeaddrinfo(info);
  }
};

void resolve(const Endpoint& e, Resolved& r) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  // Both flags make getaddrinfo refuse names rather than look them up.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  const std::string port = std::to_string(e.port);
  if (getaddrinfo(e.host.c_str(), port.c_str(), &hints, &r.info) != 0 || !r.info)
    fail_plain(e.host + " is not a numeric IPv4 address");
}

sockaddr_in local_address(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  return a;
}

UDTSOCKET make_socket(const Options& o, bool rendezvous) {
  UDTSOCKET s = udt_create_socket(AF_INET, 1, 0);
  if (s < 0) fail("create socket");
  const bool yes = true;
  if (udt_setsockopt(s, 0, UDT_MSS, &o.mss, sizeof o.mss) < 0) fail("set MSS");
  if (udt_setsockopt(s, 0, UDT_REUSEADDR, &yes, sizeof yes) < 0) fail("set reuse address");
  if (o.cc == "udt") {
    zc::transport::CCCFactory<zc::transport::CUDTCC> factory;
    if (udt_setsockopt(s, 0, UDT_CC, &factory, sizeof factory) < 0) fail("set congestion control");
  }
  if (rendezvous && udt_setsockopt(s, 0, UDT_RENDEZVOUS, &yes, sizeof yes) < 0)
    fail("set rendezvous");
  if (o.local_port != 0 || rendezvous) {
    sockaddr_in a = local_address(o.local_port);
    if (udt_bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) fail("bind");
  }
  return s;
}

UDTSOCKET connect_to(const Options& o) {
  UDTSOCKET s = make_socket(o, false);
  Resolved r;
  resolve(o.peer, r);
  WaitNotice notice(text(o.peer) + " to answer", 6);
  if (udt_connect(s, r.info->ai_addr, static_cast<int>(r.info->ai_addrlen)) < 0)
    fail(text(o.peer) + " did not answer (connect)");
  return s;
}

// `complete` is given for a receiving command.
void report(FILE* out, const std::string& prefix, uint64_t bytes, double seconds, uint32_t crc,
            double cpu, const bool* complete = nullptr) {
  // Despite its key, mbps is millions of bytes a second: 50000000 bytes in 2 seconds print as
  // 25.0. A zero duration prints 0.0 instead of dividing.
  std::fprintf(out, "%sbytes=%llu seconds=%.3f mbps=%.1f crc32c=%08x cpu=%.3f%s\n", prefix.c_str(),
               static_cast<unsigned long long>(bytes), seconds,
               seconds > 0 ? double(bytes) / seconds / 1e6 : 0.0, crc, cpu,
               complete ? (*complete ? " complete=1" : " complete=0") : "");
  std::fflush(out);
}

// One udt_send may take less than it was offered, so the loop advances by what was accepted. On
// false the transport's error is still there for fail.
bool send_all(UDTSOCKET s, const char* p, size_t n) {
  while (n > 0) {
    const int k = udt_send(s, p, static_cast<int>(std::min<size_t>(n, kChunk)), 0);
    if (k < 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// close() drops unsent data, so wait until the peer has acknowledged it all.
void wait_acknowledged(UDTSOCKET s) {
  int64_t last = -1;
  auto progress = std::chrono::steady_clock::now();
  for (;;) {
    // The state before the count: the ACK for the last bytes and the receiver's close can both
    // land between two readings, and a close seen after a stale count is no loss.
    const bool connected = udt_get_state(s) == CONNECTED;
    const int64_t left = udt_unacked_bytes(s);
    if (left == 0) return;
    if (!connected || left < 0) fail_plain("connection lost before every byte was acknowledged");
    const auto now = std::chrono::steady_clock::now();
    if (left != last) {
      last = left;
      progress = now;
    } else if (now - progress > kAckStall) {
      fail_plain("the peer stopped acknowledging");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Result of one transfer in either direction. Sending leaves complete false, so callers must not
// read it as a failure there.
struct Transfer {
  uint64_t bytes = 0;
  double seconds = 0, cpu = 0;
  uint32_t crc = 0;
  bool complete = false;  // receiving
};

// The generated stream of `bytes`, or without it everything `source` holds.
Transfer send_stream(UDTSOCKET s, const Options& o, std::optional<uint64_t> bytes,
                     FILE* source = stdin) {
  std::vector<char> buf(kChunk);
  zc::tools::Crc32c crc;
  Transfer t;
  const double t0 = now_s(), c0 = cpu_seconds();
  if (bytes) {
    zc::tools::StreamGenerator gen(o.seed);
    for (uint64_t left = *bytes; left;) {
      // The last block is cut to what remains: 2500000 bytes go out as 1048576, 1048576 and
      // 402848.
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
      gen.fill(buf.data(), n);
      crc.update(buf.data(), n);
      if (!send_all(s, buf.data(), n)) fail("send");
      left -= n;
      t.bytes += n;
    }
  } else {
    for (;;) {
      const size_t n = std::fread(buf.data(), 1, buf.size(), source);
      // fread returns 0 both at the end and on an error, and ferror tells them apart. A short read
      // above 0 is sent at once, so piped input isn't held back to fill the buffer.
      if (n == 0) {
        if (std::ferror(source)) fail_plain("read failed");
        break;
      }
      crc.update(buf.data(), n);
      if (!send_all(s, buf.data(), n)) fail("send");
      t.bytes += n;
    }
  }
  // Comes before the clocks are read, so the speed covers delivery and not just filling the send
  // buffer. Callers can close straight after this function.
  wait_acknowledged(s);
  t.seconds = now_s() - t0;
  t.cpu = cpu_seconds() - c0;
  t.crc = crc.value();
  return t;
}

// Reads until the peer closes, or until `expect` bytes when given; the bytes
// go to `sink` when it is given. Complete: the peer shut the stream down (a
// break, such as a killed sender, is not), or the expected count arrived.
Transfer recv_stream(UDTSOCKET s, FILE* sink, std::optional<uint64_t> expect) {
  std::vector<char> buf(kChunk);
  zc::tools::Crc32c crc;
  Transfer t;
  const double t0 = now_s(), c0 = cpu_seconds();
  // An expected count of 0 skips the loop and is complete without reading anything.
  while (!expect || t.bytes < *expect) {
    // Never asks for more than is still missing, so the total can't pass the expected count. With
    // 1500000 expected and 1048576 received, the next read asks for at most 451424.
    const uint64_t room = expect ? std::min<uint64_t>(buf.size(), *expect - t.bytes) : buf.size();
    const int n = udt_recv(s, buf.data(), static_cast<int>(room), 0);
    // An orderly end and a broken connection both stop the loop here; the complete flag below
    // separates them.
    if (n < 0) break;
    crc.update(buf.data(), static_cast<size_t>(n));
    // Without a sink the bytes are still counted and checksummed, just not kept.
    if (sink && std::fwrite(buf.data(), 1, static_cast<size_t>(n), sink) != size_t(n))
      fail_plain("write failed");
    t.bytes += static_cast<uint64_t>(n);
  }
  t.seconds = now_s() - t0;
  t.cpu = cpu_seconds() - c0;
  t.crc = crc.value();
  // Asked while the socket is still open; callers close it only after this returns.
  t.complete = expect ? t.bytes == *expect : udt_stream_end(s) == kStreamShutdown;
  return t;
}

// Returns 0 whenever it returns at all, since failures exit inside the helpers. Without a byte
// count it sends standard input.
int cmd_send(const Options& o) {
  UDTSOCKET s = connect_to(o);
  const Transfer t = send_stream(s, o, o.bytes);
  udt_close(s);
  report(stdout, "", t.bytes, t.seconds, t.crc, t.cpu);
  return 0;
}

using File = std::unique_ptr<FILE, int (*)(FILE*)>;

// The File closes itself when it goes out of scope; an empty one does nothing, which lets callers
// declare it before they know whether a path was given.
File open_file(const std::string& path, const char* mode) {
  File f(std::fopen(path.c_str(), mode), &std::fclose);
  if (!f) fail_plain("cannot open " + path + ": " + std::strerror(errno));
  return f;
}

int cmd_recv(const Options& o) {
  // Opened before connecting: a bad path must not cost the peer a connection.
  File file(nullptr, &std::fclose);
  if (!o.out.empty()) file = open_file(o.out, "wb");
  UDTSOCKET s = connect_to(o);
  FILE* sink = file ? file.get() : stdout;
  const Transfer t = recv_stream(s, sink, o.expect_bytes);
  udt_close(s);
  // Buffered data may fail to reach the disk only now, and the result of the automatic fclose is
  // discarded, so this is the last chance to notice.
  if (file && std::fflush(file.get()) != 0) fail_plain("write failed");
  // When the data itself goes to standard output, the report moves to standard error to keep it
  // out of the stream.
  report(o.out.empty() ? stderr : stdout, "", t.bytes, t.seconds, t.crc, t.cpu, &t.complete);
  return t.complete ? 0 : 1;
}

// Measures round trips with one message in flight: the next is sent only after the whole echo is
// back. The echoed bytes are counted, not compared.
int cmd_echo_client(const Options& o) {
  UDTSOCKET s = connect_to(o);
  std::vector<char> out(static_cast<size_t>(o.size), 'x'), in(static_cast<size_t>(o.size));
  std::vector<double> rtt;
  rtt.reserve(static_cast<size_t>(o.count));
  for (int i = 0; i < o.count; ++i) {
    const double t0 = now_s();
    if (!send_all(s, out.data(), out.size())) fail("send");
    // The echo may arrive in pieces, so each read asks just for the rest of this message.
    for (int got = 0; got < o.size;) {
      const int n = udt_recv(s, in.data() + got, o.size - got, 0);
      if (n < 0) fail("recv");
      got += n;
    }
    rtt.push_back((now_s() - t0) * 1e6);
  }
  std::sort(rtt.begin(), rtt.end());
  const auto at = [&](double q) {
    // Picks from the sorted list by position: with 10 samples, 0.5 takes index 5 and 0.99 takes
    // index 9. No samples give 0.
    return rtt.empty() ? 0.0 : rtt[std::min(rtt.size() - 1, size_t(q * double(rtt.size())))];
  };
  udt_close(s);
  std::printf("count=%d median_us=%.0f p99_us=%.0f\n", o.count, at(0.5), at(0.99));
  return 0;
}

// Echoes until the peer closes; the bytes echoed.
uint64_t echo_stream(UDTSOCKET s) {
  std::vector<char> buf(kChunk);
  uint64_t total = 0;
  for (;;) {
    const int n = udt_recv(s, buf.data(), static_cast<int>(buf.size()), 0);
    // Bytes count only once they were sent back in full, so a block that failed midway is left out
    // of the total.
    if (n <= 0 || !send_all(s, buf.data(), static_cast<size_t>(n))) break;
    total += static_cast<uint64_t>(n);
  }
  return total;
}

// N bytes out while the echo comes back on this thread, then round trips.
int both_ways(UDTSOCKET s, const Options& o, const std::string& prefix) {
  // both_bytes must be set; cmd_rendezvous calls this function only when it is.
  const uint64_t bytes = *o.both_bytes;
  const double t0 = now_s();
  std::atomic<bool> sent_ok{true};
  // Sending needs its own thread. An echoing peer doesn't read while it sends, so writing
  // everything before reading could fill the buffers both ways and stall both sides.
  std::thread writer([&] {
    zc::tools::StreamGenerator gen(o.seed);
    std::vector<char> buf(kChunk);
    for (uint64_t left = bytes; left;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
      gen.fill(buf.data(), n);
      if (!send_all(s, buf.data(), n)) {
        sent_ok = false;
        return;
      }
      left -= n;
    }
  });
  std::vector<char> buf(kChunk);
  uint64_t got = 0;
  while (got < bytes) {
    const int n =
        udt_recv(s, buf.data(), static_cast<int>(std::min<uint64_t>(bytes - got, buf.size())), 0);
    if (n <= 0) break;
    got += static_cast<uint64_t>(n);
  }
  // Must precede any use of sent_ok as a final answer and any return, because the writer works on
  // this function's locals and destroying a running std::thread ends the program.
  writer.join();
  const double seconds = now_s() - t0;
  // Compares the count only; the content of the echo isn't checked.
  if (!sent_ok || got != bytes) fail_plain("the echo did not come back whole");
  std::vector<char> out(static_cast<size_t>(o.size), 'x'), in(static_cast<size_t>(o.size));
  std::vector<double> rtt;
  // The round trips reuse the same connection, after the bulk echo has been drained, so no
  // leftover bytes are taken for a reply.
  for (int i = 0; i < o.count; ++i) {
    const double a = now_s();
    if (!send_all(s, out.data(), out.size())) fail("send");
    for (int k = 0; k < o.size;) {
      const int n = udt_recv(s, in.data() + k, o.size - k, 0);
      if (n < 0) fail("recv");
      k += n;
    }
    rtt.push_back((now_s() - a) * 1e6);
  }
  std::sort(rtt.begin(), rtt.end());
  const auto at = [&](double q) {
    return rtt.empty() ? 0.0 : rtt[std::min(rtt.size() - 1, size_t(q * double(rtt.size())))];
  };
  udt_close(s);
  std::printf("%sbytes=%llu seconds=%.3f mbps=%.1f median_us=%.0f p99_us=%.0f\n", prefix.c_str(),
              static_cast<unsigned long long>(bytes), seconds,
              seconds > 0 ? double(bytes) / seconds / 1e6 : 0.0, at(0.5), at(0.99));
  std::fflush(stdout);
  return 0;
}

// One rendezvous attempt on a new socket; -1 when it did not connect within
// the transport's rendezvous time.
UDTSOCKET rendezvous_once(const Options& o, const std::string& waiting) {
  UDTSOCKET s = make_socket(o, true);
  std::vector<std::unique_ptr<Resolved>> resolved;
  std::vector<const addrinfo*> candidates;
  for (const auto& e : o.peers) {
    resolved.push_back(std::make_unique<Resolved>());
    resolve(e, *resolved.back());
    candidates.push_back(resolved.back()->info);
  }
  std::atomic<uint8_t> abort{0};
  WaitNotice notice(waiting, 30);
  const int r = udt_connect_rendezvous(s, candidates.data(), static_cast<int>(candidates.size()),
                                       o.pair[0], o.pair[1], o.pair[2], o.pair[3], &abort);
  // Not the state: a fast peer may have sent everything and closed before this call returned,
  // and what it sent is still to be read.
  if (r < 0) {
    udt_close(s);
    return -1;
  }
  return s;
}

int cmd_rendezvous(const Options& o) {
  File in(nullptr, &std::fclose), out(nullptr, &std::fclose);
  if (!o.in.empty()) in = open_file(o.in, "rb");
  if (!o.out.empty()) out = open_file(o.out, "wb");
  UDTSOCKET s = -1;
  if (o.command == "serve") {
    // The transport never listens: serve waits in paired rendezvous whose one
    // candidate is a placeholder (the call needs a first candidate); the
    // first connect with the same key is adopted wherever it comes from. Each
    // attempt ends at the rendezvous deadline, so serve re-arms, as long as
    // a netcat listener would wait.
    const std::string waiting = "a zudt connect on port " + std::to_string(o.port);
    while ((s = rendezvous_once(o, waiting)) < 0) {
    }
  } else {
    const std::string waiting = "peer " + text(o.peers[0]);
    s = rendezvous_once(o, waiting);
    if (s < 0 && o.command == "connect")
      fail_plain("connect did not meet a zudt serve at " + text(o.peer) +
                 " with the same --key within 30 s");
    if (s < 0)
      fail_plain("rendezvous did not connect (the other side's --pair must be " +
                 std::to_string(o.pair[2]) + "," + std::to_string(o.pair[3]) + "," +
                 std::to_string(o.pair[0]) + "," + std::to_string(o.pair[1]) + ")");
  }
  sockaddr_in peer{};
  int len = sizeof peer;
  // A peer that already sent everything and closed leaves no address to report; its data is
  // still read below.
  std::string prefix;
  if (udt_getpeername(s, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
    prefix = "peer=" + std::string(ip) + ":" + std::to_string(ntohs(peer.sin_port)) + " ";
  }
  if (o.both_bytes) return both_ways(s, o, prefix);
  if (o.echo) {
    const uint64_t n = echo_stream(s);
    udt_close(s);
    std::printf("%sechoed=%llu\n", prefix.c_str(), static_cast<unsigned long long>(n));
    std::fflush(stdout);
    return 0;
  }
  const bool sending = !o.recv;
  Transfer t;
  if (o.send_bytes)
    t = send_stream(s, o, o.send_bytes);
  else if (in)
    t = send_stream(s, o, std::nullopt, in.get());
  else
    t = recv_stream(s, out.get(), o.expect_bytes);
  udt_close(s);
  if (out && std::fflush(out.get()) != 0) fail_plain("write failed");
  report(stdout, prefix, t.bytes, t.seconds, t.crc, t.cpu, sending ? nullptr : &t.complete);
  return t.complete || sending ? 0 : 1;
}

}  // namespace
}  // namespace zudt

int main(int argc, char** argv) {
  if (const int r = zc::tools::help_or_version(argc, argv, "zudt", zudt::usage()); r >= 0) return r;
  zudt::Options o;
  std::string error;
  if (!zudt::parse_options(argc, argv, o, error))
    return zc::tools::usage_error("zudt", error.c_str(), zudt::usage());
  // Results own standard output; the transport's diagnostic lines go only
  // where ZUDT_LOG asks for them (1 console, 2 system log).
  // Streams move through standard input and output byte for byte.
  zc::platform::set_binary_stdio();
  const char* log = std::getenv("ZUDT_LOG");
  zc::log::set_mode(log ? std::atoi(log) : zc::log::kModeOff);
  udt_startup();
  int rc = 2;
  if (o.command == "send")
    rc = zudt::cmd_send(o);
  else if (o.command == "recv")
    rc = zudt::cmd_recv(o);
  else if (o.command == "echo-client")
    rc = zudt::cmd_echo_client(o);
  else
    rc = zudt::cmd_rendezvous(o);
  udt_cleanup();
  return rc;
}
