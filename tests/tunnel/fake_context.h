// A TunnelContext that records every message sent, with a hand-driven clock,
// settable socket states and transport room, and the machine table's path
// marks (calling back on_path_changed like the real table).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "protocol/msg_types.h"
#include "protocol/wire.h"
#include "tunnel/connection_list.h"

namespace zc::tunnel::test {

// One recorded message with its own copy of the bytes, so it can be examined long after the send.
// The message type is read at offset 6, and the other readers take a byte offset from the start of
// the message.
struct Sent {
  int socket;
  std::vector<uint8_t> bytes;
  uint16_t type() const { return protocol::MsgReader(bytes.data(), bytes.size()).u16(6); }
  uint32_t u32(size_t off) const {
    return protocol::MsgReader(bytes.data(), bytes.size()).u32(off);
  }
  uint64_t u64(size_t off) const {
    return protocol::MsgReader(bytes.data(), bytes.size()).u64(off);
  }
};

class FakeContext : public TunnelContext {
 public:
  static constexpr uint64_t kSelf = 0x8000000000000001ull;
  static constexpr int kCloud = 100;

  protocol::MsgIds ids() override { return {7, kSelf}; }
  bool has_session() override { return true; }
  int status() override { return status_; }
  int cloud_socket() override { return kCloud; }
  uint32_t socket_of(uint64_t machine) override {
    std::lock_guard<std::mutex> g(m_);
    auto it = direct_.find(machine);
    return it == direct_.end() ? 0 : it->second;
  }
  bool socket_connected(uint32_t s) override {
    std::lock_guard<std::mutex> g(m_);
    return !broken_.count(s);
  }
  int64_t send_room(int socket) override {
    room_checks.fetch_add(1);
    std::lock_guard<std::mutex> g(m_);
    return starved_.count(socket) ? 0 : room_.load();
  }
  // The transport's room signal, when `room_signal` is set before the list
  // is made: announce_room() calls the hook for a socket that asked.
  int subscribe_room(RoomHook hook, void* arg) override {
    if (!room_signal) return -1;
    std::lock_guard<std::mutex> g(m_);
    hook_ = hook;
    hook_arg_ = arg;
    return 1;
  }
  void unsubscribe_room(int) override {
    std::lock_guard<std::mutex> g(m_);
    hook_ = nullptr;
  }
  bool want_room(int socket) override {
    std::lock_guard<std::mutex> g(m_);
    if (!hook_) return false;
    room_wanted_.insert(socket);
    return true;
  }
  // On a starved socket a send waits for room, as the framing's whole-message
  // send does (bounded: 10 s).
  protocol::SendResult send_packet(int socket, protocol::MsgBytes m) override {
    std::unique_lock<std::mutex> g(m_);
    if (starved_.count(socket)) {
      ++blocked_sends;
      fed_.wait_for(g, std::chrono::seconds(10), [&] { return !starved_.count(socket); });
    }
    sent_.push_back({socket, {m.begin(), m.end()}});
    room_ -= static_cast<int64_t>(m.size()) + kTransportBlockSlack;
    return {static_cast<int>(m.size()), protocol::SendStatus::kSent};
  }
  // Each run is recorded (socket, messages), then sent message by message.
  void send_packets(int socket, std::span<const protocol::MsgBytes> messages) override {
    {
      std::lock_guard<std::mutex> g(m_);
      runs.emplace_back(socket, messages.size());
    }
    for (protocol::MsgBytes m : messages) send_packet(socket, m);
  }
  void set_path_nat(uint64_t machine) override { set_path(machine, 1); }
  void set_path_ts(uint64_t machine) override { set_path(machine, 2); }
  uint64_t now_us() override { return now_; }

  // Test controls.
  void set_direct(uint64_t machine, uint32_t s) {
    std::lock_guard<std::mutex> g(m_);
    direct_[machine] = s;
  }
  void starve(int s) {
    std::lock_guard<std::mutex> g(m_);
    starved_.insert(s);
  }
  void feed(int s) {
    std::lock_guard<std::mutex> g(m_);
    starved_.erase(s);
    fed_.notify_all();
  }
  // Room came on a starved socket, announced as the transport does.
  void announce_room(int s) {
    RoomHook hook = nullptr;
    void* arg = nullptr;
    {
      std::lock_guard<std::mutex> g(m_);
      starved_.erase(s);
      fed_.notify_all();
      if (room_wanted_.erase(s) == 0) return;
      hook = hook_;
      arg = hook_arg_;
    }
    if (hook) hook(arg);
  }
  bool room_wanted(int s) {
    std::lock_guard<std::mutex> g(m_);
    return room_wanted_.count(s) != 0;
  }
  void break_socket(uint32_t s) {
    std::lock_guard<std::mutex> g(m_);
    broken_.insert(s);
  }
  std::vector<Sent> take_sent(uint16_t type = 0) {
    std::lock_guard<std::mutex> g(m_);
    std::vector<Sent> out, keep;
    for (auto& s : sent_) (type == 0 || s.type() == type ? out : keep).push_back(s);
    sent_ = keep;
    return out;
  }
  int path(uint64_t machine) {
    std::lock_guard<std::mutex> g(m_);
    return path_[machine];
  }

  CRdpConnectionList* list = nullptr;
  std::atomic<int> status_{6};
  std::atomic<int64_t> room_{int64_t(1) << 40};
  std::atomic<uint64_t> now_{1'000'000'000};
  std::atomic<int> blocked_sends{0};
  std::atomic<long> room_checks{0};
  std::vector<std::pair<int, size_t>> runs;  // send_packets calls (under m_)
  bool room_signal = false;

 private:
  void set_path(uint64_t machine, int p) {
    bool changed;
    {
      std::lock_guard<std::mutex> g(m_);
      changed = path_[machine] != p;
      path_[machine] = p;
    }
    // Called after the lock is released: the list re-sends from here through send_packet, which
    // takes the same non-recursive mutex and would deadlock. An unchanged mark makes no call.
    if (changed && list) list->on_path_changed(machine);
  }

  std::mutex m_;
  std::map<uint64_t, uint32_t> direct_;
  std::set<uint32_t> broken_;
  std::set<int> starved_;
  std::set<int> room_wanted_;
  RoomHook hook_ = nullptr;
  void* hook_arg_ = nullptr;
  std::condition_variable fed_;
  std::map<uint64_t, int> path_;
  std::vector<Sent> sent_;
};

// A connected local stream pair: `ours` goes into the tunnel, `theirs` plays
// the desktop client or server.
struct LocalPair {
  int ours = -1, theirs = -1;
  LocalPair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) == 0) {
      ours = fds[0];
      theirs = fds[1];
    }
  }
  ~LocalPair() {
    // Leaves `ours` alone because the list closes it when the tunnel is removed.
    if (theirs >= 0) close(theirs);
  }
};

// The same over loopback TCP, where a reset shows: `ours` non-blocking,
// `theirs` with a receive buffer of `rcvbuf` bytes when given.
struct TcpLocalPair {
  int ours = -1, theirs = -1;
  explicit TcpLocalPair(int rcvbuf = 0, int sndbuf = 0) {
    const int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(l, reinterpret_cast<sockaddr*>(&a), len) == 0 && listen(l, 1) == 0 &&
        getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      theirs = socket(AF_INET, SOCK_STREAM, 0);
      if (rcvbuf > 0) setsockopt(theirs, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
      if (connect(theirs, reinterpret_cast<sockaddr*>(&a), len) == 0) {
        ours = accept(l, nullptr, nullptr);
        if (sndbuf > 0) setsockopt(ours, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
        fcntl(ours, F_SETFL, fcntl(ours, F_GETFL) | O_NONBLOCK);
      }
    }
    close(l);
  }
  ~TcpLocalPair() {
    if (theirs >= 0) close(theirs);
  }

  struct End {
    size_t bytes = 0;
    bool clean = false;  // the end of the stream
    bool reset = false;
  };
  // What `theirs` reads until the stream ends or a second passes without news.
  End read_to_end() const {
    End e;
    char buf[64 * 1024];
    for (;;) {
      pollfd p{theirs, POLLIN, 0};
      if (poll(&p, 1, 1000) != 1) return e;
      const ssize_t k = recv(theirs, buf, sizeof buf, MSG_DONTWAIT);
      if (k > 0) {
        e.bytes += size_t(k);
        continue;
      }
      e.clean = k == 0;
      e.reset = k < 0 && errno == ECONNRESET;
      return e;
    }
  }
};

}  // namespace zc::tunnel::test
