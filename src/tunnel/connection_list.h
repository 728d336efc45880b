// The process-wide list of tunnelled desktop connections: the connection
// table, the client side's listeners, the listener loop that serves every
// local TCP socket, and the pump that keeps acknowledgements, re-sends and
// timeouts going. Tunnel messages from the receive loop and from the relay
// come in through the handlers below.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/tcp_socket.h"
#include "protocol/packet.h"
#include "tunnel/rdp_connection.h"
#include "tunnel/retired_sockets.h"
#include "tunnel/tunnel_context.h"

namespace zc::tunnel {

struct RdpListener {
  uint64_t rem_id = 0;
  uint16_t port = 0;
  platform::TcpSocket socket = platform::kNoTcpSocket;
};

enum class Path { kNat, kTs };

class CRdpConnectionList {
 public:
  static constexpr uint16_t kDefaultRdpPort = 3389;
  // The local desktop server: 127.0.0.2.
  static constexpr uint32_t kDesktopServerAddress = 0x7F000002;
  // Client-side listeners accept only local desktop clients: 127.0.0.1.
  static constexpr uint32_t kListenAddress = 0x7F000001;
  static constexpr int kListenBacklog = 100;
  // The desktop server connect runs on the thread that got the request: bounded.
  static constexpr uint32_t kConnectTimeoutMs = 2000;
  // A tunnel is read when its window and the transport have room for 11
  // messages; one read then takes as many as both have room for, up to 32,
  // and hands them to the transport in one call.
  static constexpr uint32_t kReadMessages = 11;
  static constexpr uint32_t kReadMessagesMax = 32;
  static constexpr size_t kReadMax = size_t(kReadMessagesMax) * protocol::kRdpDataMax;
  static constexpr int64_t kMessageRoom = int64_t(kRdpDataMessageMax) + kTransportBlockSlack;
  static constexpr int64_t kReadRoom = int64_t(kReadMessages) * kMessageRoom;
  static constexpr uint64_t kActiveUs = 5'000'000;
  static constexpr uint64_t kIdleUs = 30'000'000;
  static constexpr uint32_t kPumpIntervalMs = 10;
  // With nothing in flight, no re-send and no request unanswered, the timer
  // pass runs this seldom: its duties are then the once-a-second
  // acknowledgement and the idle limits.
  static constexpr uint32_t kIdlePumpIntervalMs = 250;
  static constexpr int kListenWaitMs = 1000;
  // A tunnel paused for transport room is looked at again this soon.
  static constexpr int kRoomRetryMs = 1;
  // An unanswered connection request is sent again after this long, until
  // the idle limit: longer than the peer's bounded desktop connect, so a slow
  // desktop server is not asked twice, and than the path choice's 2 s silence
  // rule, so that a request lost on a direct path gone quiet takes the relay.
  static constexpr uint64_t kRequestResendUs = 2'500'000;

  struct Options {
    // Tests drive listen_pass() and pump_pass() themselves.
    bool start_threads = true;
  };

  CRdpConnectionList(TunnelContext& ctx, uint16_t client_type);
  CRdpConnectionList(TunnelContext& ctx, uint16_t client_type, Options options);
  ~CRdpConnectionList();
  CRdpConnectionList(const CRdpConnectionList&) = delete;
  CRdpConnectionList& operator=(const CRdpConnectionList&) = delete;

  bool stopping() const { return m_stop.load(std::memory_order_acquire); }
  uint16_t client_type() const { return m_client_type; }
  uint16_t rdp_port() const { return m_rdp_port.load(); }
  void set_rdp_port(uint16_t port) { m_rdp_port.store(port); }

  // ---- connection table ----
  void add_connection(uint64_t rem_id, uint32_t socket_lcl, uint32_t socket_rem, uint32_t usock);
  int64_t find_local_socket(uint64_t rem_id, uint32_t socket_rem);
  bool complete_connection(uint64_t rem_id, uint32_t socket_lcl, uint32_t socket_rem);
  void assign_usock(uint64_t rem_id, uint32_t usock);
  void on_path_changed(uint64_t rem_id);
  void remove_pair(uint64_t rem_id, uint32_t socket_lcl, uint32_t socket_rem);
  void remove_by_remote(uint64_t rem_id, uint32_t socket_rem);
  void remove_machine(uint64_t rem_id);
  void remove_all();
  size_t size();

  // ---- data paths ----
  // A CLD_MSG_RDP_DATA that arrived on `socket`, addressed to this machine; the list owns it.
  void recv_rdp_data(int socket, protocol::Packet message);
  // The same through the transfer server; returns the acknowledgement to send
  // back through it when one is due (empty otherwise).
  protocol::Packet handle_rdp_data(protocol::Packet message);
  void recv_rdp_ack(uint32_t tunnel, uint32_t next, Path from);

  // ---- local endpoints and set-up ----
  uint16_t create_listener(uint64_t rem_id);
  void close_all_listeners();
  uint32_t connect_desktop_server(uint64_t rem_id, uint32_t client_socket);
  void send_disconnect(int socket, uint64_t rem_id, uint32_t socket_rem, uint32_t socket_lcl);
  // Handlers of tunnel messages that arrived on transport socket `socket`.
  void on_rdp_conn_requ(int socket, const protocol::Packet& message);
  void on_rdp_conn_resp(int socket, const protocol::Packet& message);
  void on_rdp_disconn_requ(int socket, const protocol::Packet& message);
  void on_rdp_data_ack(int socket, const protocol::Packet& message);
  // The same through the transfer server: the answer to send back through it
  // (empty when there is none).
  protocol::Packet handle_rdp_conn_requ(protocol::MsgBytes message);
  void handle_rdp_conn_resp(protocol::MsgBytes message);
  protocol::Packet handle_rdp_disconn_requ(protocol::MsgBytes message);
  void recv_relayed_ack(protocol::MsgBytes message);
  // A data message or acknowledgement for `tunnel` came through the relay.
  void mark_relayed(uint32_t tunnel);

  // Log-off: listeners closed, connections removed, threads kept.
  void logoff();

  // One pass of the I/O thread's two duties (its loop runs them; tests may
  // too): serving the local sockets and the due sends, and the timers.
  void listen_pass(int max_wait_ms);
  void pump_pass();

 private:
  using ConnPtr = std::shared_ptr<RdpConnection>;

  ConnPtr find_by_local(uint32_t socket_lcl);
  std::vector<ConnPtr> snapshot();
  // Takes the record out of the table (the table lock held); its local
  // socket's last output and retirement are the I/O thread's (finish_removed).
  void remove_locked(const ConnPtr& c);
  void remove(const ConnPtr& c);
  void finish_removed();
  // Acknowledgements and re-sends the receiving threads left due.
  void send_due(const ConnPtr& c, int socket, int* wait_ms);
  // Whether a tunnel message about `machine` may come on `socket`: the cloud
  // socket (the cloud checks its sender) or that machine's own direct socket.
  bool from_machine(int socket, uint64_t machine, uint32_t usock = 0);
  // The socket for this connection's messages; -1 when it has none.
  int transport_for(const RdpConnection& c);
  bool can_read(RdpConnection& c, int socket, bool* window_full);
  void take_data(const ConnPtr& c, int socket, protocol::Packet message, Path from,
                 protocol::Packet* relay_ack);
  void read_local(const ConnPtr& c);
  void write_local(const ConnPtr& c);
  void end_connection(const ConnPtr& c, int socket);
  void accept_ready(const std::vector<platform::PollEntry>& ready);
  void send_conn_request(uint64_t rem_id, uint32_t socket_lcl, int socket);
  void repeat_conn_request(const ConnPtr& c, uint64_t now);
  void fall_back_to_cloud(const ConnPtr& c);
  // One wake per pass at most: the flag is cleared when the I/O thread drains.
  void wake_listener() {
    if (!m_wake_pending.exchange(true, std::memory_order_acq_rel)) m_waker.wake();
  }

  void io_loop();

  TunnelContext& m_ctx;
  std::atomic<bool> m_stop{false};
  const uint16_t m_client_type;
  std::atomic<uint16_t> m_rdp_port{kDefaultRdpPort};

  std::mutex m_listeners_lock;
  std::vector<RdpListener> m_listeners;

  // Guards the table and the records' state changes only: nothing sends,
  // waits or touches a socket under it (see README.md, "Threads and locks").
  std::mutex m_connections_lock;
  std::vector<ConnPtr> m_connections;
  std::vector<ConnPtr> m_finishing;  // removed, local socket not yet retired: under the lock
  CRetiredSockets m_retired;         // the I/O thread's
  size_t m_next_first = 0;           // round-robin start of the I/O thread's pass

  std::atomic<bool> m_wake_pending{false};
  platform::PollWaker m_waker;
  uint64_t m_next_pump_us = 0;
  bool m_pump_busy = true;  // the I/O thread's: the timer pass has work at 10 ms
  std::thread m_io_thread;
};

}  // namespace zc::tunnel
