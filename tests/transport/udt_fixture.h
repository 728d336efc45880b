// Helpers for tests that drive our transport through its udt_* calls.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "platform/udp_socket.h"
#include "transport/udt.h"

namespace zctest {

using namespace zc::transport;

inline sockaddr_in loopback_address(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A UDP port that was free a moment ago (nothing listens there afterwards).
// A loopback UDP port that was free a moment ago, for a peer that binds it
// later. Drawn outside the system's range for automatic ports (32768-60999
// on Linux, 49152-65535 on Windows): a socket bound to port 0 anywhere on the
// machine (another test, another suite) could otherwise take it in between.
inline int free_udp_port() {
  thread_local std::mt19937 rng{std::random_device{}()};
  for (int i = 0; i < 200; ++i) {
    const int port = std::uniform_int_distribution<int>(20000, 32767)(rng);
    const zc::platform::UdpSocket fd = zc::platform::udp_create(AF_INET);
    sockaddr_in a = loopback_address(port);
    const bool free = zc::platform::udp_bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    zc::platform::udp_close(fd);
    if (free) return port;
  }
  return 0;
}

inline void set_flag(UDTSOCKET s, int opt, bool v) {
  ASSERT_EQ(udt_setsockopt(s, 0, opt, &v, sizeof v), 0) << udt_last_error().message();
}

inline void set_int(UDTSOCKET s, int opt, int v) {
  ASSERT_EQ(udt_setsockopt(s, 0, opt, &v, sizeof v), 0) << udt_last_error().message();
}

// A stream socket with the options every socket of the library gets (MSS
// 1000, non-blocking send, address reuse), bound to 127.0.0.1:port when
// port >= 0 (0: any port).
inline UDTSOCKET make_socket(int port = 0, bool rendezvous = false, bool blocking_send = false) {
  UDTSOCKET s = udt_create_socket(AF_INET, 1, 0);
  EXPECT_GE(s, 0);
  const int mss = 1000;
  udt_setsockopt(s, 0, UDT_MSS, &mss, sizeof mss);
  const bool yes = true;
  udt_setsockopt(s, 0, UDT_SNDSYN, &blocking_send, sizeof blocking_send);
  udt_setsockopt(s, 0, UDT_REUSEADDR, &yes, sizeof yes);
  if (rendezvous) udt_setsockopt(s, 0, UDT_RENDEZVOUS, &yes, sizeof yes);
  if (port >= 0) {
    sockaddr_in a = loopback_address(port);
    EXPECT_EQ(udt_bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0)
        << udt_last_error().message();
  }
  return s;
}

inline int local_port(UDTSOCKET s) {
  sockaddr_in a{};
  int len = sizeof a;
  if (udt_getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

inline int connect_to(UDTSOCKET s, int port) {
  sockaddr_in a = loopback_address(port);
  return udt_connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// Two of our rendezvous sockets connected to each other, each aiming at the
// port given for it (the other's port, or a relay's).
struct Pair {
  UDTSOCKET a = -1, b = -1;
};

inline Pair rendezvous_pair(int a_port, int b_port, int a_aims_at, int b_aims_at) {
  Pair p;
  p.a = make_socket(a_port, true);
  p.b = make_socket(b_port, true);
  const int port_a = local_port(p.a), port_b = local_port(p.b);
  auto other = std::async(std::launch::async,
                          [&] { return connect_to(p.b, b_aims_at ? b_aims_at : port_a); });
  EXPECT_EQ(connect_to(p.a, a_aims_at ? a_aims_at : port_b), 0) << udt_last_error().message();
  EXPECT_EQ(other.get(), 0);
  return p;
}

// Sends every byte (retrying while the send buffer is full); false on error or
// after `limit`.
inline bool send_all(UDTSOCKET s, const char* p, size_t n,
                     std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (n > 0) {
    const int k = udt_send(s, p, static_cast<int>(std::min<size_t>(n, 1 << 20)), 0);
    if (k < 0) {
      if (udt_last_error().code() != 6001) return false;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// Receives exactly n bytes with a receive timeout set on the socket.
inline bool recv_exact(UDTSOCKET s, char* p, size_t n) {
  while (n > 0) {
    const int k = udt_recv(s, p, static_cast<int>(std::min<size_t>(n, 1 << 20)), 0);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// Polls until the state is `want` or `limit` passes.
inline bool wait_state(UDTSOCKET s, SocketState want, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (udt_get_state(s) == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return udt_get_state(s) == want;
}

class UdtTest : public ::testing::Test {
 protected:
  void SetUp() override { udt_startup(); }
  void TearDown() override { udt_cleanup(); }
};

}  // namespace zctest
