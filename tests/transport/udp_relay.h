// A userspace UDP relay between two loopback endpoints A and B: A talks to
// port_a(), B to port_b(). Each direction can drop datagrams at random,
// reorder some, be paused (everything dropped) or be watched, and the test can
// inject crafted datagrams towards either side.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "platform/udp_socket.h"

namespace zctest {

enum class Dir { AtoB = 0, BtoA = 1 };

class UdpRelay {
 public:
  using Observer = std::function<void(Dir, const uint8_t*, size_t)>;

  UdpRelay(int a_port, int b_port, uint32_t seed = 1) {
    far_[0] = loopback(b_port);  // what A's datagrams are sent to
    far_[1] = loopback(a_port);
    for (int i = 0; i < 2; ++i) {
      rng_[i].seed(seed + uint32_t(i));
      fd_[i] = zc::platform::udp_create(AF_INET);
      sockaddr_in a = loopback(0);
      zc::platform::udp_bind(fd_[i], reinterpret_cast<sockaddr*>(&a), sizeof a);
      zc::platform::udp_set_buffers(fd_[i], 8 << 20, 8 << 20);
      socklen_t len = sizeof a;
      zc::platform::udp_local_address(fd_[i], reinterpret_cast<sockaddr*>(&a), &len);
      port_[i] = ntohs(a.sin_port);
    }
    for (int d = 0; d < 2; ++d) thread_[d] = std::thread([this, d] { run(d); });
  }
  ~UdpRelay() {
    stop_ = true;
    for (std::thread& t : thread_) t.join();
    zc::platform::udp_close(fd_[0]);
    zc::platform::udp_close(fd_[1]);
  }
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;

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
    send_from(d == Dir::AtoB ? 1 : 0, int(d), data, size);
  }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }

  void send_from(int socket, int dir, const void* data, size_t size) {
    zc::platform::IoSlice slice{const_cast<void*>(data), size};
    zc::platform::udp_send(fd_[socket], reinterpret_cast<const sockaddr*>(&far_[dir]),
                           sizeof far_[0], &slice, 1);
  }

  void forward(int dir, const uint8_t* p, size_t n) {
    // Datagrams of direction d arrive at fd_[d] and leave from the other socket.
    send_from(1 - dir, dir, p, n);
    ++forwarded_[dir];
  }

  // One thread per direction: the platform layer waits on one socket at a time.
  void run(int d) {
    std::vector<uint8_t> buf(70000);
    std::vector<uint8_t> held;
    std::uniform_real_distribution<double> coin(0.0, 1.0);
    while (!stop_) {
      if (zc::platform::udp_wait_readable(fd_[d], 5) != 1) {
        if (!held.empty()) {
          forward(d, held.data(), held.size());
          held.clear();
        }
        continue;
      }
      zc::platform::IoSlice slice{buf.data(), buf.size()};
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      bool truncated = false;
      const long n = zc::platform::udp_receive(fd_[d], reinterpret_cast<sockaddr*>(&from),
                                               &from_len, &slice, 1, &truncated);
      if (n <= 0) continue;
      {
        std::lock_guard<std::mutex> l(lock_);
        if (observer_) observer_(Dir(d), buf.data(), size_t(n));
      }
      if (paused_[d] || coin(rng_[d]) < drop_) {
        ++dropped_[d];
        continue;
      }
      if (held.empty() && coin(rng_[d]) < reorder_) {
        held.assign(buf.begin(), buf.begin() + n);
        continue;
      }
      forward(d, buf.data(), size_t(n));
      if (!held.empty()) {
        forward(d, held.data(), held.size());
        held.clear();
      }
    }
  }

  zc::platform::UdpSocket fd_[2] = {zc::platform::kNoUdpSocket, zc::platform::kNoUdpSocket};
  int port_[2] = {0, 0};
  sockaddr_in far_[2];
  std::mt19937 rng_[2];
  std::atomic<double> drop_{0.0}, reorder_{0.0};
  std::atomic<bool> paused_[2] = {false, false};
  std::atomic<uint64_t> forwarded_[2] = {0, 0}, dropped_[2] = {0, 0};
  std::mutex lock_;
  Observer observer_;
  std::atomic<bool> stop_{false};
  std::thread thread_[2];
};

}  // namespace zctest
