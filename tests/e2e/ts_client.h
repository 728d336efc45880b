// A plain TCP client of the transfer server: whole messages with time-outs.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "support/ts_frame.h"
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
  std::optional<Bytes> recv(int timeout_ms = 3000) { return read_ts_frame(fd_, timeout_ms); }
  // True when the server closed the connection within the time.
  bool closed_by_peer(int timeout_ms = 3000) {
    uint8_t b;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    return ::recv(fd_, &b, 1, 0) <= 0;
  }

 private:
  int fd_ = -1;
};

}  // namespace zc::testing
