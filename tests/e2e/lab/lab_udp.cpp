// UDP probes of the lab's NAT kinds: what source a NAT gives a host's port per
// destination, and which unsolicited datagrams it lets in.
//
//   lab_udp echo ADDR PORT SECONDS         answers each datagram with "seen=IP:PORT"
//   lab_udp map LOCAL_PORT IP:PORT...      from one socket: prints "mapped=IP:PORT,..."
//                                          (what each echo saw; "none" when it did not answer)
//   lab_udp listen LOCAL_PORT IP:PORT SECONDS  opens a mapping towards IP:PORT, then
//                                          prints "unsolicited=IP:PORT" for the first
//                                          datagram from anyone else, or "unsolicited=none"
//   lab_udp send LOCAL_PORT IP:PORT        one datagram from LOCAL_PORT
//
// Every wait is bounded by SECONDS (map: 2 s per destination).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/net_startup.h"
#include "platform/udp_socket.h"

namespace {

using namespace zc::platform;
using Clock = std::chrono::steady_clock;

bool parse_endpoint(const std::string& text, sockaddr_in& out) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  out = {};
  out.sin_family = AF_INET;
  const long port = std::strtol(text.c_str() + colon + 1, nullptr, 10);
  if (port < 1 || port > 65535) return false;
  out.sin_port = htons(static_cast<uint16_t>(port));
  return inet_pton(AF_INET, text.substr(0, colon).c_str(), &out.sin_addr) == 1;
}

std::string text_of(const sockaddr_in& a) {
  char ip[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

UdpSocket bound(const char* ip, long port) {
  const UdpSocket s = udp_create(AF_INET);
  if (s == kNoUdpSocket) return s;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if ((ip && inet_pton(AF_INET, ip, &a.sin_addr) != 1) ||
      udp_bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    udp_close(s);
    return kNoUdpSocket;
  }
  return s;
}

bool send_text(UdpSocket s, const sockaddr_in& to, const std::string& text) {
  IoSlice slice{const_cast<char*>(text.data()), text.size()};
  return udp_send(s, reinterpret_cast<const sockaddr*>(&to), sizeof to, &slice, 1) >= 0;
}

// One datagram within `ms`: its text and source, or false.
bool receive(UdpSocket s, int ms, std::string& text, sockaddr_in& from) {
  if (udp_wait_readable(s, ms) != 1) return false;
  char buf[256];
  IoSlice slice{buf, sizeof buf - 1};
  socklen_t len = sizeof from;
  bool truncated = false;
  const long n = udp_receive(s, reinterpret_cast<sockaddr*>(&from), &len, &slice, 1, &truncated);
  if (n < 0) return false;
  text.assign(buf, static_cast<size_t>(n));
  return true;
}

int remaining_ms(Clock::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: lab_udp echo ADDR PORT SECONDS | map LOCAL_PORT IP:PORT... |\n"
               "       listen LOCAL_PORT IP:PORT SECONDS | send LOCAL_PORT IP:PORT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return usage();
  net_startup();
  const std::string mode = argv[1];
  if (mode == "echo" && argc == 5) {
    const UdpSocket s = bound(argv[2], std::strtol(argv[3], nullptr, 10));
    if (s == kNoUdpSocket) return 1;
    std::printf("listening=%s:%s\n", argv[2], argv[3]);
    std::fflush(stdout);
    const auto end = Clock::now() + std::chrono::seconds(std::atoi(argv[4]));
    for (int ms; (ms = remaining_ms(end)) > 0;) {
      std::string text;
      sockaddr_in from{};
      if (receive(s, ms, text, from)) send_text(s, from, "seen=" + text_of(from));
    }
    udp_close(s);
    return 0;
  }
  const UdpSocket s = bound(nullptr, std::strtol(argv[2], nullptr, 10));
  if (s == kNoUdpSocket) {
    std::fprintf(stderr, "lab_udp: cannot bind port %s\n", argv[2]);
    return 1;
  }
  int rc = 0;
  if (mode == "map") {
    std::string out;
    for (int i = 3; i < argc && rc == 0; ++i) {
      sockaddr_in to{};
      if (!parse_endpoint(argv[i], to)) {
        rc = usage();
        break;
      }
      send_text(s, to, "map");
      std::string seen = "none", text;
      sockaddr_in from{};
      const auto end = Clock::now() + std::chrono::seconds(2);
      for (int ms; (ms = remaining_ms(end)) > 0;) {
        if (!receive(s, ms, text, from)) break;
        if (text_of(from) == text_of(to) && text.rfind("seen=", 0) == 0) {
          seen = text.substr(5);
          break;
        }
      }
      out += (out.empty() ? "" : ",") + seen;
    }
    if (rc == 0) std::printf("mapped=%s\n", out.c_str());
  } else if (mode == "listen" && argc == 5) {
    sockaddr_in to{};
    if (!parse_endpoint(argv[3], to)) {
      rc = usage();
    } else {
      send_text(s, to, "open");
      std::printf("opened\n");
      std::fflush(stdout);
      std::string got = "none", text;
      sockaddr_in from{};
      const auto end = Clock::now() + std::chrono::seconds(std::atoi(argv[4]));
      for (int ms; (ms = remaining_ms(end)) > 0;) {
        if (!receive(s, ms, text, from)) break;
        if (text_of(from) != text_of(to)) {
          got = text_of(from);
          break;
        }
      }
      std::printf("unsolicited=%s\n", got.c_str());
    }
  } else if (mode == "send" && argc == 4) {
    sockaddr_in to{};
    if (!parse_endpoint(argv[3], to))
      rc = usage();
    else if (!send_text(s, to, "poke"))
      rc = 1;
  } else {
    rc = usage();
  }
  udp_close(s);
  return rc;
}
