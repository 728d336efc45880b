// A scripted transfer server on a loopback TCP port: accepts one client and
// exchanges whole messages with it, every wait bounded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/wire.h"
#include "support/ts_frame.h"

namespace zc::relay::testing {

using Bytes = std::vector<uint8_t>;

// The type is the 16-bit field at offset 6; recv() returns no message shorter than 20 bytes, so
// the field lies inside whatever it hands out.
inline uint16_t type_of(const Bytes& m) { return protocol::MsgReader(m.data(), m.size()).u16(6); }

class FakeTs {
 public:
  // The zeroed sin_port asks the kernel for a free port, which getsockname reads back. Listening
  // begins here, so a client may connect before the test calls accept(); the backlog holds it
  // until then.
  FakeTs() {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listen_, 4);
    socklen_t len = sizeof a;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~FakeTs() {
    if (conn_ >= 0) ::close(conn_);
    ::close(listen_);
  }
  std::string port() const { return std::to_string(port_); }

  bool accept(int timeout_ms = 3000) {
    pollfd p{listen_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    conn_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    return conn_ >= 0;
  }
  bool send(const Bytes& m) {
    return ::send(conn_, m.data(), m.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(m.size());
  }
  std::optional<Bytes> recv(int timeout_ms = 3000) {
    return zc::testing::read_ts_frame(conn_, timeout_ms);
  }
  // The next message of `type`, skipping others (probes, keep-alives).
  std::optional<Bytes> recv_type(uint16_t type, int timeout_ms = 3000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) return std::nullopt;
      auto m = recv(static_cast<int>(left));
      if (!m || type_of(*m) == type) return m;
    }
  }
  // True when the client closed the connection within the time.
  bool closed_by_peer(int timeout_ms = 3000) {
    for (int i = 0; i < 10000; ++i) {
      pollfd p{conn_, POLLIN, 0};
      if (poll(&p, 1, timeout_ms) <= 0) return false;
      uint8_t b[256];
      const ssize_t n = ::recv(conn_, b, sizeof b, 0);
      if (n <= 0) return true;
    }
    return false;
  }

 private:
  int listen_ = -1;
  int conn_ = -1;
  uint16_t port_ = 0;
};

}  // namespace zc::relay::testing
