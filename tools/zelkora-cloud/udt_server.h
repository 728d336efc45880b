// The UDT side of the cloud: one libudt listener per endpoint (dispatcher and
// each cloud server) and every accepted connection, driven by one thread that
// feeds CloudCore and carries out its outbox.
//
// Each listener runs on a UDP socket of our own (libudt's bind2), so that a
// socket filter can drop new handshakes while established connections go on:
// closing a libudt listener does not free its port for a long time.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud_core.h"
#include "frame_assembler.h"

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
  };
  struct Conn {
    int udt = -1;
    FrameAssembler frames{kMaxMessage};
    std::vector<uint8_t> out;  // queued bytes not yet taken by libudt
    size_t out_pos = 0;
  };

  void run();
  void accept_all(const Listener& l);
  void read_conn(ConnId id);
  void flush(ConnId id, Conn& c);
  void close_conn(ConnId id);
  void execute(Outbox&& o);
  void check_states();

  CloudCore& core_;
  std::vector<Listener> listeners_;
  std::map<ConnId, std::unique_ptr<Conn>> conns_;
  std::map<int, ConnId> by_udt_;
  ConnId next_id_ = 1;
  int eid_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  bool started_ = false;
};

}  // namespace zc::devcloud
