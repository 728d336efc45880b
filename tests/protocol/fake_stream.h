// An in-memory transport for the framing tests. Like the library's sockets it
// receives synchronously: a recv for more bytes than are readable waits (up to
// a guard, then it is counted as a fault the test reports). Time is a fake
// clock that only wait_io moves, so stalls of seconds take no real time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "protocol/frame_stream.h"

namespace zc::protocol::test {

// The fake microsecond clock behind platform::now_us() while a FakeClock lives.
class FakeClock {
 public:
  FakeClock();
  ~FakeClock();
  static uint64_t now();
  static void advance_us(uint64_t us);
};

inline constexpr int kSocketBroken = 6;

class FakeStream : public FrameStream {
 public:
  // Bytes that become readable now, or once the fake clock reaches `at_us`.
  void push(int socket, const std::vector<uint8_t>& bytes);
  void push_at(int socket, uint64_t at_us, const std::vector<uint8_t>& bytes);
  // Send room: without a limit every byte is accepted. `grow` is added to the
  // room on every wait_io, as acknowledgements would free it.
  void limit_send_room(int socket, size_t room, size_t grow);
  void set_state(int socket, int state);
  // The state wait_io switches the socket to after `waits` more calls.
  void break_after_waits(int socket, int waits);
  void fail_sends(int socket);

  std::vector<uint8_t> sent(int socket);
  int recv_calls() const { return recv_calls_; }
  int blocked_recvs() const { return blocked_recvs_; }

  int readable_bytes(int socket) override;
  int recv(int socket, void* buf, int len) override;
  int send(int socket, const void* buf, int len) override;
  int state(int socket) override;
  void wait_io(int socket, uint32_t max_ms) override;

 private:
  struct Pending {
    uint64_t at_us;
    std::vector<uint8_t> bytes;
  };
  struct Socket {
    std::vector<uint8_t> in;
    size_t in_pos = 0;
    std::vector<Pending> pending;
    std::vector<uint8_t> out;
    bool limited = false;
    size_t room = 0, grow = 0;
    int state = kSocketConnected;
    int break_in = -1;
    bool send_error = false;
  };
  void release_due(Socket& s);
  size_t readable(const Socket& s) const { return s.in.size() - s.in_pos; }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<int, Socket> sockets_;
  int recv_calls_ = 0;
  int blocked_recvs_ = 0;
};

}  // namespace zc::protocol::test
