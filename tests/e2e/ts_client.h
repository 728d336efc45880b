// A plain TCP client of the transfer server: whole messages with time-outs.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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
