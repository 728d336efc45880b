// Receives a stream on one of our sockets and prints the rate it measured
// beside the arrival rates it reported to the sender (ACK word 4), so a change
// to the receive path shows whether the sender is still told what arrives.
//   rate_track rendezvous LOCAL_PORT PEER_PORT BYTES [MSS]   (pair 2,0,1,0:
//     zudt rendezvous --pair 1,0,2,0 --send-bytes BYTES on 127.0.0.1:PEER_PORT)
//   rate_track connect PORT BYTES [MSS]   (a listener that sends, on 127.0.0.1)
#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "log/debug_log.h"
#include "platform/addrinfo.h"
#include "transport/udt.h"

using namespace zc::transport;

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int usage() {
  std::fprintf(stderr,
               "usage: rate_track rendezvous LOCAL_PORT PEER_PORT BYTES [MSS]\n"
               "       rate_track connect PORT BYTES [MSS]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return usage();
  const std::string mode = argv[1];
  const bool rendezvous = mode == "rendezvous";
  if (!rendezvous && mode != "connect") return usage();
  if (rendezvous && argc < 5) return usage();
  const long long bytes = std::atoll(argv[rendezvous ? 4 : 3]);
  const int mss_arg = rendezvous ? 5 : 4;
  const int mss = argc > mss_arg ? std::atoi(argv[mss_arg]) : 1000;
  if (bytes <= 0 || mss < 100) return usage();

  zc::log::set_mode(zc::log::kModeOff);  // results own standard output
  udt_startup();
  UDTSOCKET s = udt_create_socket(AF_INET, SOCK_STREAM, 0);
  const bool yes = true;
  udt_setsockopt(s, 0, UDT_MSS, &mss, sizeof mss);
  udt_setsockopt(s, 0, UDT_REUSEADDR, &yes, sizeof yes);
  int rc = -1;
  if (rendezvous) {
    udt_setsockopt(s, 0, UDT_RENDEZVOUS, &yes, sizeof yes);
    const sockaddr_in local = loopback(std::atoi(argv[2]));
    udt_bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local);
    sockaddr_in peer = loopback(std::atoi(argv[3]));
    addrinfo ai{};
    ai.ai_family = AF_INET;
    ai.ai_addr = reinterpret_cast<sockaddr*>(&peer);
    ai.ai_addrlen = sizeof peer;
    const addrinfo* candidates[1] = {&ai};
    std::atomic<uint8_t> abort{0};
    rc = udt_connect_rendezvous(s, candidates, 1, 2, 0, 1, 0, &abort);
    if (rc == 0 && udt_get_state(s) != CONNECTED) rc = -1;
  } else {
    const sockaddr_in to = loopback(std::atoi(argv[2]));
    rc = udt_connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  if (rc != 0) {
    std::fprintf(stderr, "rate_track: connect failed: %s\n", udt_last_error().message());
    return 1;
  }
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<char> buf(1 << 20);
  long long got = 0;
  while (got < bytes) {
    const int n = udt_recv(s, buf.data(), static_cast<int>(buf.size()), 0);
    if (n <= 0) break;
    got += n;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  UdtRateReports r;
  udt_rate_reports(s, &r);
  udt_close(s);
  udt_cleanup();

  // The sender's payload per packet: the MSS less the IP, UDP and our headers.
  const double measured = seconds > 0 ? double(got) / double(mss - 44) / seconds : 0.0;
  const int64_t rated = r.reports - r.empty_reports;
  const double reported = rated > 0 ? double(r.rate_sum) / double(rated) : 0.0;
  std::printf(
      "bytes=%lld seconds=%.3f mbps=%.1f measured_pps=%.0f reported_pps=%.0f "
      "ratio=%.2f reports=%lld empty_reports=%lld\n",
      got, seconds, seconds > 0 ? double(got) / seconds / 1e6 : 0.0, measured, reported,
      measured > 0 ? reported / measured : 0.0, static_cast<long long>(r.reports),
      static_cast<long long>(r.empty_reports));
  return got == bytes ? 0 : 1;
}
