// The UDT side of the cloud: one libudt listener per endpoint (dispatcher and
// each cloud server) and every accepted connection, driven by one thread that
// feeds CloudCore and carries out its outbox.
//
// Each listener runs on a UDP socket of our own (libudt's bind2) with a socket
// filter that validates every handshake before libudt sees it, and can refuse
// new ones while established connections go on (closing a libudt listener does
// not free its port for a long time).
//
// libudt accepts whatever completes a handshake, so what has not logged in is
// bounded here: per source address and in all (the oldest such connection
// makes room for a new one), by a short idle limit, and by a frame limit the
// size of a login-stage request.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud_core.h"
#include "frame_assembler.h"
#include "refusal_log.h"

namespace zc::devcloud {

struct Endpoint {
  Role role;
  int server;  // index among the cloud servers; 0 for the dispatcher
  uint16_t port;
};

class UdtServer {
 public:
  static constexpr size_t kMaxMessage = 16u << 20;
  static constexpr size_t kMaxConnections = 1024;
  static constexpr size_t kMaxQueuedBytes = 64u << 20;
  // Before login: the largest login-stage request is 153 bytes.
  static constexpr size_t kMaxLoginStageMessage = 1024;
  static constexpr size_t kMaxPending = 64;
  static constexpr size_t kMaxPendingPerSource = 16;
  static constexpr int kPendingIdleMs = 10000;
  // libudt holds a closed connection's memory for a second or two, so the rate
  // of accepts bounds memory as much as the number of open connections does.
  // Beyond it connections wait in libudt's backlog, which refuses when full.
  static constexpr int kListenBacklog = 16;
  static constexpr int kAcceptsPerSecond = 50;
  static constexpr int kAcceptBurst = 32;

  explicit UdtServer(CloudCore& core) : core_(core) {}
  ~UdtServer();

  // Binds and listens on every endpoint; ports 0 become free ones.
  bool bind(const std::string& host, const std::vector<Endpoint>& endpoints, std::string& error);
  // Starts the thread that accepts, reads and sends.
  void launch();
  uint16_t port(size_t endpoint) const { return listeners_[endpoint].port; }
  void stop();

  // While on, new handshakes to the matching endpoints are dropped (server -1: every server).
  void ignore_handshakes(Role role, int server, bool on);

 private:
  struct Listener {
    Endpoint ep;
    int udp_fd = -1;  // owned by libudt after bind2
    int udt = -1;
    uint16_t port = 0;
    bool polled = true;  // off while accepts are used up
  };
  struct Conn {
    int udt = -1;
    std::string source;  // the peer's IPv4 address
    bool logged_in = false;
    std::chrono::steady_clock::time_point last_rx;
    FrameAssembler frames{kMaxLoginStageMessage};
    std::vector<uint8_t> out;  // queued bytes not yet taken by libudt
    size_t out_pos = 0;
  };

  void run();
  void accept_all(Listener& l);
  void refill_accepts();
  void read_conn(ConnId id);
  void flush(ConnId id, Conn& c);
  void close_conn(ConnId id);
  // Makes room for one more connection that has not logged in; false when none can be made.
  bool admit(const std::string& source);
  void shed(ConnId id, const char* kind);  // closes a connection that has not logged in
  void execute(Outbox&& o);
  void check_states();

  CloudCore& core_;
  std::vector<Listener> listeners_;
  std::map<ConnId, std::unique_ptr<Conn>> conns_;
  std::map<int, ConnId> by_udt_;
  ConnId next_id_ = 1;
  int accept_tokens_ = kAcceptBurst;
  std::chrono::steady_clock::time_point last_refill_ = std::chrono::steady_clock::now();
  int eid_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  bool started_ = false;
  RefusalLog refusals_;
};

}  // namespace zc::devcloud
