// The desktop-server stand-in: a TCP echo service that reads and writes each
// connection independently (like a real desktop server, it keeps reading
// while its peer is slow to read, up to a bounded backlog). The demo and the
// tunnel tests run it on 127.0.0.2.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/tcp_socket.h"

namespace zc::tools {

class EchoServer {
 public:
  // Bytes a connection holds for its peer before it stops reading.
  static constexpr size_t kBacklog = 1 << 20;
  static constexpr int kPollMs = 50;

  // Listens on ipv4 (host order) and `port` (0: any); port() is 0 on failure.
  EchoServer(uint32_t ipv4, uint16_t port) {
    listener_ = platform::tcp_listen_at(ipv4, port, 128, &port_);
    if (listener_ == platform::kNoTcpSocket) {
      port_ = 0;
      return;
    }
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  ~EchoServer() {
    stop_ = true;
    if (accept_thread_.joinable()) accept_thread_.join();
    std::lock_guard<std::mutex> g(lock_);
    for (auto& c : conns_) c->thread.join();
    platform::tcp_close(listener_);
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
    platform::TcpSocket socket = platform::kNoTcpSocket;
    std::atomic<bool> close_now{false};
    std::thread thread;
  };

  void accept_loop() {
    std::vector<platform::PollEntry> wait(1);
    while (!stop_) {
      wait[0] = {};
      wait[0].socket = listener_;
      wait[0].want_read = true;
      if (platform::tcp_poll(wait, kPollMs) <= 0) continue;
      const platform::TcpSocket s = platform::tcp_accept(listener_);
      if (s == platform::kNoTcpSocket) continue;
      auto c = std::make_unique<Conn>();
      c->socket = s;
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
    std::vector<platform::PollEntry> wait(1);
    while (!stop_ && !c->close_now) {
      if (eof && size == 0) break;
      wait[0] = {};
      wait[0].socket = c->socket;
      wait[0].want_read = !eof && size < kBacklog;
      wait[0].want_write = size > 0;
      if (platform::tcp_poll(wait, kPollMs) <= 0) continue;
      if (wait[0].writable) {
        const size_t run = std::min(size, kBacklog - head);
        const long n = platform::tcp_write(c->socket, buf.data() + head, run);
        if (n == platform::kTcpError) break;
        if (n > 0) {
          head = (head + size_t(n)) % kBacklog;
          size -= size_t(n);
        }
      }
      if (wait[0].readable) {
        const size_t tail = (head + size) % kBacklog;
        const size_t run = std::min(kBacklog - size, kBacklog - tail);
        const long n = platform::tcp_read(c->socket, buf.data() + tail, run);
        if (n == 0) eof = true;
        if (n == platform::kTcpError) break;
        if (n > 0) size += size_t(n);
      }
    }
    platform::tcp_close(c->socket);
  }

  platform::TcpSocket listener_ = platform::kNoTcpSocket;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> accepted_{0};
  std::thread accept_thread_;
  std::mutex lock_;
  std::vector<std::unique_ptr<Conn>> conns_;
};

}  // namespace zc::tools
