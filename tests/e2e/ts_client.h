// A plain TCP client of the transfer server: whole messages with time-outs.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "tools/zelkora-cloud/client_requests.h"

namespace zc::testing {

class TsClient {
 public:
  ~TsClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connect(const std::string& host, uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  bool send(const Bytes& m) {
    return ::send(fd_, m.data(), m.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(m.size());
  }
  // The whole message within `timeout_ms`, however long the server does not read.
  bool send_for(const Bytes& m, int timeout_ms) {
    size_t off = 0;
    while (off < m.size()) {
      pollfd p{fd_, POLLOUT, 0};
      if (poll(&p, 1, timeout_ms) <= 0) return false;
      const ssize_t k = ::send(fd_, m.data() + off, m.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (k <= 0) return false;
      off += static_cast<size_t>(k);
    }
    return true;
  }
  std::optional<Bytes> recv(int timeout_ms = 3000) {
    Bytes head(20);
    if (!read_exact(head.data(), 20, timeout_ms)) return std::nullopt;
    const uint32_t len = reader(head).u32(2);
    if (len < 20 || len > 2048) return std::nullopt;
    head.resize(len);
    if (!read_exact(head.data() + 20, len - 20, timeout_ms)) return std::nullopt;
    return head;
  }
  // True when the server closed the connection within the time.
  bool closed_by_peer(int timeout_ms = 3000) {
    uint8_t b;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    return ::recv(fd_, &b, 1, 0) <= 0;
  }

 private:
  bool read_exact(uint8_t* p, size_t n, int timeout_ms) {
    while (n) {
      pollfd pf{fd_, POLLIN, 0};
      if (poll(&pf, 1, timeout_ms) <= 0) return false;
      const ssize_t k = ::recv(fd_, p, n, 0);
      if (k <= 0) return false;
      p += k;
      n -= static_cast<size_t>(k);
    }
    return true;
  }
  int fd_ = -1;
};

}  // namespace zc::testing
