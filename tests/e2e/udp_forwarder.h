// A userspace UDP relay between two hosts on loopback: what arrives on the
// port facing one host leaves from the port facing the other towards that
// host's own port. Forwarding can be stopped and resumed, and each datagram
// can be held back for a fixed delay.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <thread>
#include <vector>

namespace zc::testing {

// A free UDP port on 127.0.0.1 (bound and released).
inline uint16_t free_udp_port() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) close(fd);
    return 0;
  }
  close(fd);
  return ntohs(a.sin_port);
}

class UdpForwarder {
 public:
  using Clock = std::chrono::steady_clock;

  // Side 0 faces the host on port `host0`, side 1 the host on `host1`.
  bool start(uint16_t host0, uint16_t host1) {
    for (int i = 0; i < 2; ++i) {
      fd_[i] = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a = loopback(0);
      socklen_t len = sizeof a;
      if (fd_[i] < 0 || bind(fd_[i], reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
          getsockname(fd_[i], reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return false;
      port_[i] = ntohs(a.sin_port);
    }
    host_[0] = host0;
    host_[1] = host1;
    thread_ = std::thread([this] { run(); });
    return true;
  }

  ~UdpForwarder() {
    quit_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : fd_)
      if (fd >= 0) close(fd);
  }

  // The port the host of side `i` is to send to.
  uint16_t port(int i) const { return port_[i]; }
  void set_forwarding(bool on) { forwarding_ = on; }
  void set_delay_ms(int ms) { delay_ms_ = ms; }
  // Datagrams forwarded from side `i` (that host's sends).
  uint64_t forwarded(int i) const { return forwarded_[i].load(); }
  uint64_t forwarded_bytes() const { return bytes_.load(); }

 private:
  struct Held {
    Clock::time_point due;
    int to_side;
    std::vector<uint8_t> data;
  };

  static sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
  }

  void emit(int to_side, const uint8_t* data, size_t n) {
    const sockaddr_in to = loopback(host_[to_side]);
    sendto(fd_[to_side], data, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

  void run() {
    std::deque<Held> held;
    std::vector<uint8_t> buf(65536);
    while (!quit_) {
      pollfd p[2] = {{fd_[0], POLLIN, 0}, {fd_[1], POLLIN, 0}};
      poll(p, 2, held.empty() ? 20 : 1);
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & POLLIN)) continue;
        for (int k = 0; k < 256; ++k) {
          const ssize_t n = recv(fd_[i], buf.data(), buf.size(), MSG_DONTWAIT);
          if (n <= 0) break;
          if (!forwarding_) continue;
          forwarded_[i]++;
          bytes_ += static_cast<uint64_t>(n);
          const int delay = delay_ms_.load();
          if (delay == 0 && held.empty()) {
            emit(1 - i, buf.data(), static_cast<size_t>(n));
          } else {
            held.push_back({Clock::now() + std::chrono::milliseconds(delay),
                            1 - i,
                            {buf.begin(), buf.begin() + n}});
          }
        }
      }
      const auto now = Clock::now();
      while (!held.empty() && held.front().due <= now) {
        emit(held.front().to_side, held.front().data.data(), held.front().data.size());
        held.pop_front();
      }
    }
  }

  int fd_[2] = {-1, -1};
  uint16_t port_[2] = {0, 0};
  uint16_t host_[2] = {0, 0};
  std::atomic<bool> quit_{false};
  std::atomic<bool> forwarding_{true};
  std::atomic<int> delay_ms_{0};
  std::atomic<uint64_t> forwarded_[2] = {0, 0};
  std::atomic<uint64_t> bytes_{0};
  std::thread thread_;
};

}  // namespace zc::testing
