// The desktop-server stand-in: a TCP echo service that reads and writes each
// connection independently (like a real desktop server, it keeps reading
// while its peer is slow to read, up to a bounded backlog). The demo and the
// tunnel tests run it on 127.0.0.2.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zc::tools {

class EchoServer {
 public:
  // Bytes a connection holds for its peer before it stops reading.
  static constexpr size_t kBacklog = 1 << 20;
  static constexpr int kPollMs = 50;

  // Listens on ipv4 (host order) and `port` (0: any); port() is 0 on failure.
  EchoServer(uint32_t ipv4, uint16_t port) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(ipv4);
    socklen_t len = sizeof a;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listener_, 128) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      close(listener_);
      listener_ = -1;
      return;
    }
    port_ = ntohs(a.sin_port);
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  ~EchoServer() {
    stop_ = true;
    if (accept_thread_.joinable()) accept_thread_.join();
    std::lock_guard<std::mutex> g(lock_);
    for (auto& c : conns_) c->thread.join();
    if (listener_ >= 0) close(listener_);
  }

  uint16_t port() const { return port_; }
  size_t accepted() const { return accepted_; }
  // Ends every open connection (the desktop server side closing).
  void close_all() {
    std::lock_guard<std::mutex> g(lock_);
    for (auto& c : conns_) c->close_now = true;
  }

 private:
  struct Conn {
    int fd = -1;
    std::atomic<bool> close_now{false};
    std::thread thread;
  };

  void accept_loop() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, kPollMs) <= 0) continue;
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) continue;
      const int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto c = std::make_unique<Conn>();
      c->fd = fd;
      Conn* raw = c.get();
      c->thread = std::thread([this, raw] { serve(raw); });
      ++accepted_;
      std::lock_guard<std::mutex> g(lock_);
      conns_.push_back(std::move(c));
    }
  }

  void serve(Conn* c) {
    std::vector<char> buf(kBacklog);
    size_t head = 0, size = 0;  // ring of pending bytes
    bool eof = false;
    while (!stop_ && !c->close_now) {
      pollfd p{c->fd, 0, 0};
      if (!eof && size < kBacklog) p.events |= POLLIN;
      if (size > 0) p.events |= POLLOUT;
      if (eof && size == 0) break;
      if (poll(&p, 1, kPollMs) <= 0) continue;
      if (p.revents & (POLLERR | POLLNVAL)) break;
      if (p.revents & POLLOUT) {
        const size_t run = std::min(size, kBacklog - head);
        const ssize_t n = send(c->fd, buf.data() + head, run, MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN) break;
        if (n > 0) {
          head = (head + size_t(n)) % kBacklog;
          size -= size_t(n);
        }
      }
      if (p.revents & (POLLIN | POLLHUP)) {
        const size_t tail = (head + size) % kBacklog;
        const size_t run = std::min(kBacklog - size, kBacklog - tail);
        const ssize_t n = recv(c->fd, buf.data() + tail, run, 0);
        if (n == 0) eof = true;
        if (n < 0 && errno != EAGAIN) break;
        if (n > 0) size += size_t(n);
      }
    }
    close(c->fd);
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> accepted_{0};
  std::thread accept_thread_;
  std::mutex lock_;
  std::vector<std::unique_ptr<Conn>> conns_;
};

}  // namespace zc::tools
