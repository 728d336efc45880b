// The desktop-server stand-in: a TCP echo service that reads and writes each
// connection independently (like a real desktop server, it keeps reading
// while its peer is slow to read, up to a bounded backlog). The demo and the
// tunnel tests run it on 127.0.0.2.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/tcp_socket.h"
#include "zstream.h"  // beside this header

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

  // What a connection ended by close_newest() had written when it ended.
  struct Closed {
    bool found = false;
    size_t index = 0;  // accept order, from 1
    uint64_t read = 0, written = 0;
    uint32_t crc_written = 0;
  };
  // A desktop server closing one session mid-stream, the way a server ends a
  // session: it stops taking input, writes out what it had read, sends its end
  // (FIN) and discards what still comes until the peer ends too (at most
  // kLingerMs). Ends the newest connection still echoing; waits until it wrote
  // its last byte (bounded by kLingerMs) and returns what it wrote.
  Closed close_newest() {
    Conn* c = nullptr;
    Closed r;
    {
      std::lock_guard<std::mutex> g(lock_);
      for (size_t i = conns_.size(); i-- > 0;) {
        if (!conns_[i]->done && !conns_[i]->finish) {
          c = conns_[i].get();
          r.index = i + 1;
          break;
        }
      }
      if (!c) return r;
      c->finish = true;
    }
    for (int waited = 0; !c->finished && !c->done && waited < kLingerMs; waited += 10)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    r.found = c->finished;
    r.read = c->read;
    r.written = c->written;
    r.crc_written = c->crc_written;
    return r;
  }

 private:
  static constexpr int kLingerMs = 30000;

  struct Conn {
    platform::TcpSocket socket = platform::kNoTcpSocket;
    std::atomic<bool> close_now{false};
    std::atomic<bool> finish{false};    // close_newest(): end after the backlog
    std::atomic<bool> finished{false};  // its end (FIN) went out after the last byte
    std::atomic<bool> done{false};      // the connection is over
    std::atomic<uint64_t> read{0}, written{0};
    std::atomic<uint32_t> crc_written{0};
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
    Crc32c crc;
    std::vector<platform::PollEntry> wait(1);
    while (!stop_ && !c->close_now) {
      const bool finishing = c->finish;
      if ((eof || finishing) && size == 0) break;
      wait[0] = {};
      wait[0].socket = c->socket;
      wait[0].want_read = !eof && !finishing && size < kBacklog;
      wait[0].want_write = size > 0;
      if (platform::tcp_poll(wait, kPollMs) <= 0) continue;
      if (wait[0].writable) {
        const size_t run = std::min(size, kBacklog - head);
        const long n = platform::tcp_write(c->socket, buf.data() + head, run);
        if (n == platform::kTcpError) break;
        if (n > 0) {
          crc.update(buf.data() + head, size_t(n));
          c->crc_written = crc.value();
          c->written += uint64_t(n);
          head = (head + size_t(n)) % kBacklog;
          size -= size_t(n);
        }
      }
      if (wait[0].readable && !finishing) {
        const size_t tail = (head + size) % kBacklog;
        const size_t run = std::min(kBacklog - size, kBacklog - tail);
        const long n = platform::tcp_read(c->socket, buf.data() + tail, run);
        if (n == 0) eof = true;
        if (n == platform::kTcpError) break;
        if (n > 0) {
          size += size_t(n);
          c->read += uint64_t(n);
        }
      }
    }
    if (c->finish && size == 0 && !stop_ && !c->close_now) {
      // Our end first, then what the peer still sends is read and dropped, so
      // that the close is a FIN and not a reset of unread data.
      platform::tcp_shutdown_send(c->socket);
      c->finished = true;
      for (int waited = 0; !stop_ && waited < kLingerMs; waited += kPollMs) {
        wait[0] = {};
        wait[0].socket = c->socket;
        wait[0].want_read = true;
        if (platform::tcp_poll(wait, kPollMs) <= 0) continue;
        const long n = platform::tcp_read(c->socket, buf.data(), buf.size());
        if (n == 0 || n == platform::kTcpError) break;
      }
    }
    c->done = true;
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
