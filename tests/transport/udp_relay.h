// A userspace UDP relay between two loopback endpoints A and B: A talks to
// port_a(), B to port_b(). Each direction can drop datagrams at random,
// reorder some, be paused (everything dropped) or be watched, and the test can
// inject crafted datagrams towards either side.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

namespace zctest {

enum class Dir { AtoB = 0, BtoA = 1 };

class UdpRelay {
 public:
  using Observer = std::function<void(Dir, const uint8_t*, size_t)>;

  UdpRelay(int a_port, int b_port, uint32_t seed = 1) : rng_(seed) {
    far_[0] = loopback(b_port);  // what A's datagrams are sent to
    far_[1] = loopback(a_port);
    for (int i = 0; i < 2; ++i) {
      fd_[i] = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a = loopback(0);
      bind(fd_[i], reinterpret_cast<sockaddr*>(&a), sizeof a);
      int big = 8 << 20;
      setsockopt(fd_[i], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
      setsockopt(fd_[i], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
      socklen_t len = sizeof a;
      getsockname(fd_[i], reinterpret_cast<sockaddr*>(&a), &len);
      port_[i] = ntohs(a.sin_port);
    }
    thread_ = std::thread([this] { run(); });
  }
  ~UdpRelay() {
    stop_ = true;
    thread_.join();
    close(fd_[0]);
    close(fd_[1]);
  }

  int port_a() const { return port_[0]; }  // A sends here
  int port_b() const { return port_[1]; }  // B sends here

  void set_drop(double p) { drop_ = p; }
  void set_reorder(double p) { reorder_ = p; }
  void pause(Dir d, bool on) { paused_[int(d)] = on; }
  void observe(Observer o) {
    std::lock_guard<std::mutex> l(lock_);
    observer_ = std::move(o);
  }
  uint64_t forwarded(Dir d) const { return forwarded_[int(d)]; }
  uint64_t dropped(Dir d) const { return dropped_[int(d)]; }

  // Sends a datagram from the relay to A (Dir::BtoA) or to B (Dir::AtoB), as if
  // it came from the other side.
  void inject(Dir d, const void* data, size_t size) {
    const int from = d == Dir::AtoB ? 1 : 0;
    sendto(fd_[from], data, size, 0, reinterpret_cast<const sockaddr*>(&far_[int(d)]),
           sizeof far_[0]);
  }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }

  void forward(int dir, const uint8_t* p, size_t n) {
    // Datagrams of direction d arrive at fd_[d] and leave from the other socket.
    sendto(fd_[1 - dir], p, n, 0, reinterpret_cast<const sockaddr*>(&far_[dir]), sizeof far_[0]);
    ++forwarded_[dir];
  }

  void run() {
    std::vector<uint8_t> buf(70000);
    std::vector<uint8_t> held[2];
    std::uniform_real_distribution<double> coin(0.0, 1.0);
    while (!stop_) {
      pollfd p[2] = {{fd_[0], POLLIN, 0}, {fd_[1], POLLIN, 0}};
      if (poll(p, 2, 5) <= 0) {
        for (int d = 0; d < 2; ++d)
          if (!held[d].empty()) {
            forward(d, held[d].data(), held[d].size());
            held[d].clear();
          }
        continue;
      }
      for (int d = 0; d < 2; ++d) {
        if (!(p[d].revents & POLLIN)) continue;
        const ssize_t n = recv(fd_[d], buf.data(), buf.size(), 0);
        if (n <= 0) continue;
        {
          std::lock_guard<std::mutex> l(lock_);
          if (observer_) observer_(Dir(d), buf.data(), size_t(n));
        }
        if (paused_[d] || coin(rng_) < drop_) {
          ++dropped_[d];
          continue;
        }
        if (held[d].empty() && coin(rng_) < reorder_) {
          held[d].assign(buf.begin(), buf.begin() + n);
          continue;
        }
        forward(d, buf.data(), size_t(n));
        if (!held[d].empty()) {
          forward(d, held[d].data(), held[d].size());
          held[d].clear();
        }
      }
    }
  }

  int fd_[2] = {-1, -1};
  int port_[2] = {0, 0};
  sockaddr_in far_[2];
  std::mt19937 rng_;
  std::atomic<double> drop_{0.0}, reorder_{0.0};
  std::atomic<bool> paused_[2] = {false, false};
  std::atomic<uint64_t> forwarded_[2] = {0, 0}, dropped_[2] = {0, 0};
  std::mutex lock_;
  Observer observer_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace zctest
