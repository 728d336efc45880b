// Reference peer on the public API of the system's UDT 4 library, for interop
// tests and as the benchmark baseline. Results are one line of key=value pairs.
//
//   udt_peer sink  [--port P] [--mss M] [--once] [--seconds S]
//                  read each connection to its end, or for at most S seconds
//   udt_peer serve --bytes N [--seed S] [--port P] [--mss M] [--once]
//   udt_peer echo  [--port P] [--mss M] [--once]
//   udt_peer send HOST PORT --bytes N [--seed S] [--mss M]
//   udt_peer echo-client HOST PORT COUNT [--size N] [--mss M]
//
// Listening modes bind 127.0.0.1 (or --bind ADDR) and print "ready port=N" first.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <udt/udt.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tools/common/zstream.h"

#if defined(__SANITIZE_THREAD__)
// The reference library is not built with ThreadSanitizer, so its own
// threads' accesses look like races: none inside it are reported.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
  // The two entries cover different things: called_from_lib the intercepted C library calls the
  // library makes, race the reports with a frame inside it. Each needs its own line.
  return "called_from_lib:libudt.so\nrace:libudt.so\n";
}
#endif

namespace {

struct Options {
  std::string mode, host, bind = "127.0.0.1";
  // With port 0 a listening mode gets any free port, which the ready line then reports. The size
  // is the length of one echo message in bytes.
  int port = 0, count = 0, mss = 1000, size = 4;
  double seconds = 0;  // sink: stop reading after this long (0: at the end)
  uint64_t bytes = 0, seed = 1;
  bool once = false;
};

// User plus system time of the whole process, so it includes the UDT library's own threads and any
// other connection being served at the same time.
double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Meant for differences only. The steady clock is not moved by changes to the system time.
double now_s() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Call it straight after the failed UDT call, since it prints the library's last error. It exits
// with 1; bad arguments exit with 2.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "udt_peer: %s: %s\n", what, UDT::getlasterror().getErrorMessage());
  std::exit(1);
}

UDTSOCKET make_socket(const Options& o) {
  UDTSOCKET s = UDT::socket(AF_INET, SOCK_STREAM, 0);
  if (s == UDT::INVALID_SOCK) fail("socket");
  // UDT accepts a new packet size only before the socket is bound or connected, so it is set here
  // for every mode.
  UDT::setsockopt(s, 0, UDT_MSS, &o.mss, sizeof o.mss);
  return s;
}

// Takes dotted IPv4 only. Host names such as localhost are not looked up and end the program with
// 2.
sockaddr_in address(const std::string& host, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
    std::fprintf(stderr, "udt_peer: %s is not an IPv4 address\n", host.c_str());
    std::exit(2);
  }
  return a;
}

// Here mbps is millions of bytes per second, not bits: 50000000 bytes in 2 seconds print
// mbps=25.0. A zero duration prints 0.0 instead of dividing.
void report(uint64_t bytes, double seconds, uint32_t crc, double cpu, bool capped = false) {
  std::printf("bytes=%llu seconds=%.3f mbps=%.1f crc32c=%08x cpu=%.3f%s\n",
              static_cast<unsigned long long>(bytes), seconds,
              seconds > 0 ? bytes / seconds / 1e6 : 0.0, crc, cpu, capped ? " capped=1" : "");
  // Into a pipe stdout is buffered in blocks, so without the flush a waiting test would not see
  // the line while the process lives on.
  std::fflush(stdout);
}

// UDT::send may take only part of the data. If it accepts 600 of 1000 bytes, the next round sends
// 400 from offset 600.
bool send_all(UDTSOCKET s, const char* p, int n) {
  while (n > 0) {
    const int k = UDT::send(s, p, n, 0);
    if (k == UDT::ERROR) return false;
    p += k;
    n -= k;
  }
  return true;
}

void sink(UDTSOCKET s, const Options& o) {
  std::vector<char> buf(1 << 20);
  zc::tools::Crc32c crc;
  uint64_t total = 0;
  const double t0 = now_s(), c0 = cpu_seconds();
  bool capped = false;
  if (o.seconds > 0) {
    const int poll_ms = 100;  // lets a slow transfer be cut at its deadline
    UDT::setsockopt(s, 0, UDT_RCVTIMEO, &poll_ms, sizeof poll_ms);
  }
  for (;;) {
    // Tested between recv calls, so with a silent peer and --seconds 2 the loop ends after about
    // 2.1 seconds.
    if (o.seconds > 0 && now_s() - t0 >= o.seconds) {
      capped = true;
      break;
    }
    const int n = UDT::recv(s, buf.data(), static_cast<int>(buf.size()), 0);
    if (n == UDT::ERROR) {
      // A timeout only means that nothing has arrived yet, so the deadline is tested again. Any
      // other error ends the loop, and that is also how the peer's normal close shows up.
      if (o.seconds > 0 && UDT::getlasterror_code() == UDT::ERRORINFO::ETIMEOUT) continue;
      break;
    }
    crc.update(buf.data(), n);
    total += n;
  }
  report(total, now_s() - t0, crc.value(), cpu_seconds() - c0, capped);
}

// The seed fixes the bytes, so the checksum printed here can be compared with the one a sink
// prints. The time runs until the library has taken the last piece, which can be before it is
// delivered.
void serve(UDTSOCKET s, const Options& o) {
  std::vector<char> buf(1 << 20);
  zc::tools::StreamGenerator gen(o.seed);
  zc::tools::Crc32c crc;
  const double t0 = now_s(), c0 = cpu_seconds();
  for (uint64_t left = o.bytes; left;) {
    // The minimum is taken in 64 bits before narrowing to int. For 1500000 bytes the pieces are
    // 1048576 and 451424.
    const int n = static_cast<int>(std::min<uint64_t>(left, buf.size()));
    gen.fill(buf.data(), n);
    crc.update(buf.data(), n);
    if (!send_all(s, buf.data(), n)) break;
    left -= n;
  }
  report(o.bytes, now_s() - t0, crc.value(), cpu_seconds() - c0);
}

void echo(UDTSOCKET s) {
  std::vector<char> buf(65536);
  for (;;) {
    const int n = UDT::recv(s, buf.data(), static_cast<int>(buf.size()), 0);
    if (n == UDT::ERROR || !send_all(s, buf.data(), n)) break;
  }
}

int listen_mode(const Options& o) {
  UDTSOCKET l = make_socket(o);
  sockaddr_in a = address(o.bind, o.port);
  if (UDT::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) == UDT::ERROR) fail("bind");
  // Connections that wait for accept beyond the backlog are rejected; a test
  // opens a thousand back to back while this loop may be starved of the CPU.
  if (UDT::listen(l, 1024) == UDT::ERROR) fail("listen");
  int len = sizeof a;
  UDT::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  std::printf("ready port=%d\n", ntohs(a.sin_port));
  std::fflush(stdout);
  for (;;) {
    sockaddr_in peer{};
    int plen = sizeof peer;
    UDTSOCKET s = UDT::accept(l, reinterpret_cast<sockaddr*>(&peer), &plen);
    if (s == UDT::INVALID_SOCK) fail("accept");
    auto work = [o, s] {
      if (o.mode == "sink")
        sink(s, o);
      else if (o.mode == "serve")
        serve(s, o);
      else
        echo(s);
      UDT::close(s);
    };
    if (o.once) {
      work();
      break;
    }
    std::thread(work).detach();
  }
  UDT::close(l);
  return 0;
}

int send_mode(const Options& o) {
  UDTSOCKET s = make_socket(o);
  sockaddr_in a = address(o.host, o.port);
  if (UDT::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == UDT::ERROR) fail("connect");
  // Same sender as in serve mode; only the side that connects differs.
  serve(s, o);
  UDT::close(s);  // lingers until the data is delivered
  return 0;
}

int echo_client_mode(const Options& o) {
  UDTSOCKET s = make_socket(o);
  sockaddr_in a = address(o.host, o.port);
  if (UDT::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == UDT::ERROR) fail("connect");
  std::vector<char> out(o.size, 'x'), in(o.size);
  std::vector<double> rtt;
  for (int i = 0; i < o.count; ++i) {
    const double t0 = now_s();
    if (!send_all(s, out.data(), o.size)) fail("send");
    // The stream keeps no message borders, so an echo may arrive in parts. Bytes left unread would
    // be counted towards the next round.
    for (int got = 0; got < o.size;) {
      const int n = UDT::recv(s, in.data() + got, o.size - got, 0);
      if (n == UDT::ERROR) fail("recv");
      got += n;
    }
    rtt.push_back((now_s() - t0) * 1e6);
  }
  std::sort(rtt.begin(), rtt.end());
  // Picks the sample at q times the count, rounded down and capped at the last index. Ten samples
  // give index 5 for the median and 9 for p99.
  const auto at = [&](double q) {
    return rtt.empty() ? 0.0 : rtt[std::min(rtt.size() - 1, size_t(q * rtt.size()))];
  };
  std::printf("count=%d median_us=%.0f p99_us=%.0f\n", o.count, at(0.5), at(0.99));
  UDT::close(s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::vector<std::string> pos;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Moves i past the value, so the loop does not take it for an argument of its own.
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "udt_peer: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--port")
      o.port = std::atoi(next());
    else if (a == "--mss")
      o.mss = std::atoi(next());
    else if (a == "--bytes")
      o.bytes = std::strtoull(next(), nullptr, 10);
    else if (a == "--seed")
      o.seed = std::strtoull(next(), nullptr, 10);
    else if (a == "--size")
      o.size = std::max(1, std::atoi(next()));
    else if (a == "--seconds")
      o.seconds = std::atof(next());
    else if (a == "--bind")
      o.bind = next();
    else if (a == "--once")
      o.once = true;
    else
      pos.push_back(a);
  }
  if (pos.empty()) {
    std::fprintf(stderr, "usage: udt_peer sink|serve|echo|send|echo-client ...\n");
    return 2;
  }
  o.mode = pos[0];
  UDT::startup();
  // Stays 2 when the mode is unknown or has the wrong number of arguments. The counts tested below
  // include the mode word itself.
  int rc = 2;
  if (o.mode == "sink" || o.mode == "serve" || o.mode == "echo") {
    rc = listen_mode(o);
  } else if ((o.mode == "send" && pos.size() == 3) ||
             (o.mode == "echo-client" && pos.size() == 4)) {
    o.host = pos[1];
    o.port = std::atoi(pos[2].c_str());
    if (o.mode == "send")
      rc = send_mode(o);
    else {
      o.count = std::atoi(pos[3].c_str());
      rc = echo_client_mode(o);
    }
  } else {
    std::fprintf(stderr, "udt_peer: bad arguments for %s\n", o.mode.c_str());
  }
  UDT::cleanup();
  return rc;
}
