// In-process peers for the machine table: a fake session per side on its own
// loopback port, the transport bound to the framing, a receive loop that
// answers hellos, and the log captured through its callback.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log/debug_log.h"
#include "peers/remote_machine_table.h"
#include "protocol/frame.h"
#include "protocol/msg_session.h"
#include "protocol/msg_types.h"
#include "transport/udt.h"

namespace zctest {

using namespace zc::peers;
using namespace std::chrono_literals;
namespace udt = zc::transport;
namespace proto = zc::protocol;

// The framing's view of our transport; 6001 means no room.
class UdtStream : public proto::FrameStream {
 public:
  int readable_bytes(int s) override { return udt::udt_readable_bytes(s); }
  int recv(int s, void* buf, int len) override {
    return udt::udt_recv(s, static_cast<char*>(buf), len, 0);
  }
  // A full send buffer is reported as 0 bytes taken, so the framing can tell it from a real
  // failure, which stays negative.
  int send(int s, const void* buf, int len) override {
    const int n = udt::udt_send(s, static_cast<const char*>(buf), len, 0);
    if (n < 0 && udt::udt_last_error().code() == 6001) return 0;
    return n;
  }
  int state(int s) override { return udt::udt_get_state(s); }
};

inline PeerAddress peer(const char* ip, int port) {
  // Starts from zeros, so a short address is terminated and unused fields have a known value.
  PeerAddress a{};
  std::strncpy(a.ip, ip, sizeof a.ip);
  a.port = static_cast<uint16_t>(port);
  return a;
}

// A socket like the session's cloud socket: it holds the side's UDP port for
// the rendezvous sockets that share it.
class PortAnchor {
 public:
  PortAnchor() {
    sock_ = udt::udt_create_socket(AF_INET, 1, 0);
    const int mss = 1000;
    const bool yes = true;
    // Both options are set ahead of the bind, so the port is shareable from the moment it is
    // taken.
    udt::udt_setsockopt(sock_, 0, udt::UDT_MSS, &mss, sizeof mss);
    udt::udt_setsockopt(sock_, 0, udt::UDT_REUSEADDR, &yes, sizeof yes);
    // Port 0 lets the system choose a free one, so sides never need agreed numbers; the choice is
    // read back below.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    EXPECT_EQ(udt::udt_bind(sock_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    int len = sizeof a;
    udt::udt_getsockname(sock_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~PortAnchor() { udt::udt_close(sock_); }
  uint16_t port() const { return port_; }

 private:
  udt::UDTSOCKET sock_ = -1;
  uint16_t port_ = 0;
};

class FakeSession : public PeerContext {
 public:
  FakeSession(uint64_t machine_id, uint16_t port) : machine_id_(machine_id), port_(port) {}
  uint16_t local_port() const override { return port_; }
  bool session_alive() const override { return alive.load(); }
  void send_hello(UDTSOCKET sock) override {
    hellos.fetch_add(1);
    auto hello = proto::build_heartbeat_requ({7, machine_id_}, {1, 2, 3, 4});
    framer.send_packet(sock, hello);
  }
  bool relay_peer_ready(uint64_t) override { return relay_ready.load(); }
  void on_peer_synced(uint64_t machine_id, UDTSOCKET sock) override {
    std::lock_guard<std::mutex> hold(m);
    synced.emplace_back(machine_id, sock);
  }
  void on_connector_restarted(uint64_t machine_id) override {
    std::lock_guard<std::mutex> hold(m);
    restarted.push_back(machine_id);
  }
  uint64_t machine_id() const { return machine_id_; }

  UdtStream stream;
  proto::Framer framer{stream};
  std::atomic<bool> alive{true};
  std::atomic<bool> relay_ready{false};
  std::atomic<int> hellos{0};
  std::mutex m;
  std::vector<std::pair<uint64_t, UDTSOCKET>> synced;
  std::vector<uint64_t> restarted;

 private:
  uint64_t machine_id_;
  uint16_t port_;
};

// Plays the session's receive loop over the table's direct sockets: every
// message refreshes the record's receive time, a hello is answered, an answer
// marks the peer synchronised.
class ReceiveLoop {
 public:
  ReceiveLoop(CRemoteMachineTable& table, FakeSession& session)
      : table_(table), session_(session), thread_([this] { run(); }) {}
  // A pass waits at most 100 ms in the select, or 5 ms with no sockets, before the flag is looked
  // at again, which keeps the join short.
  ~ReceiveLoop() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run() {
    while (!stop_) {
      std::vector<UDTSOCKET> list;
      // Fetched anew on each pass, so new connections are picked up and closed ones dropped. The
      // same call makes the table notice broken sockets.
      table_.collect_sockets(list);
      if (list.empty()) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      udt::UdtSocketSet ready(list.begin(), list.end());
      timeval tv{0, 100'000};
      if (udt::udt_select(0, &ready, nullptr, nullptr, &tv) <= 0) continue;
      for (UDTSOCKET s : ready) {
        // A socket may have closed since the list was taken, so its state is checked again before
        // reading.
        if (udt::udt_get_state(s) != udt::CONNECTED) continue;
        proto::RecvResult r = session_.framer.recv_packet(s);
        // Anything short of a whole message leaves the record's receive time as it was.
        if (r.status != proto::RecvStatus::kMessage) continue;
        table_.update_last_recv(s);
        const auto h = r.packet.header();
        if (h.type == proto::CLD_MSG_HEARTBEAT_REQU) {
          auto answer =
              proto::build_header_only(proto::CLD_MSG_HEARTBEAT_RESP, {7, session_.machine_id()});
          session_.framer.send_packet(s, answer);
        } else if (h.type == proto::CLD_MSG_HEARTBEAT_RESP) {
          // The id comes from the message and the socket from the connection, which lets the table
          // refuse an answer that names another machine.
          table_.syn_peer(h.machine_id, s);
        }
      }
    }
  }

  CRemoteMachineTable& table_;
  FakeSession& session_;
  // Must stay above thread_: members are built in this order and the thread reads the flag as soon
  // as it starts.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Log lines captured through the log's callback mode.
class LogCapture {
 public:
  LogCapture() {
    std::lock_guard<std::mutex> hold(mutex());
    // The lines are shared by all captures, so those of an earlier test are dropped first.
    lines().clear();
    zc::log::set_callback(&collect);
    zc::log::set_mode(zc::log::kModeCallback);
  }
  ~LogCapture() {
    // The mode goes off before the callback is cleared, so the log is not left in callback mode
    // without one.
    zc::log::set_mode(zc::log::kModeOff);
    zc::log::set_callback(nullptr);
  }
  // Returns copies, so a test can examine them without the lock while other threads go on logging.
  static std::vector<std::string> with(const std::string& part) {
    std::lock_guard<std::mutex> hold(mutex());
    std::vector<std::string> out;
    for (const std::string& l : lines())
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }

 private:
  // The log takes a plain function pointer with no context argument, so the lines have to be
  // static and only one capture can be active at a time.
  static void collect(const char* line) {
    std::lock_guard<std::mutex> hold(mutex());
    lines().emplace_back(line);
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
};

// Polls `done` every 10 ms until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the limit, so a condition met during the final sleep still counts.
  return done();
}

// The result points into the caller's vector, so that vector must be kept alive; an id not in it
// gives null.
inline const MachineSnapshot* record_of(const std::vector<MachineSnapshot>& all, uint64_t id) {
  for (const MachineSnapshot& s : all)
    if (s.machine_id == id) return &s;
  return nullptr;
}

// A loopback UDP port where nothing listens.
inline int dead_port() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zero port makes the system pick a free one. Closing the socket after reading the number
  // leaves nobody listening there.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// One host: its UDP port, its session and its machine table.
struct Side {
  explicit Side(uint64_t id, SocketStateQuery query = transport_state_query())
      : session(id, anchor.port()), table(session, std::move(query)) {}
  uint64_t id() const { return session.machine_id(); }
  PeerAddress address() const { return peer("127.0.0.1", anchor.port()); }
  // Returns a copy because the snapshot ends with this call. An absent machine gives a default
  // snapshot, so use contains() to tell the two apart.
  MachineSnapshot record(uint64_t machine) const {
    const auto all = table.snapshot();
    const MachineSnapshot* r = record_of(all, machine);
    return r ? *r : MachineSnapshot{};
  }

  // The order matters: the session needs the anchor's port and the table needs the session.
  // Destruction runs backwards, so the table is gone before the session it uses and before the
  // port is released.
  PortAnchor anchor;
  FakeSession session;
  CRemoteMachineTable table;
};

class PeersTest : public ::testing::Test {
 protected:
  void SetUp() override { udt::udt_startup(); }
  // Runs after the test body's locals are destroyed, so each Side has closed its sockets before
  // the transport is cleaned up.
  void TearDown() override { udt::udt_cleanup(); }
};

}  // namespace zctest
