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
#include "tunnel/sender_check.h"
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
  // Desktop-server connections (pending and open) per remote machine and in
  // all: a peer's requests beyond them are answered as a failed connect. A
  // desktop client may open many at once (tens, each a few hundred KiB).
  static constexpr size_t kMaxDesktopPerMachine = 128;
  static constexpr size_t kMaxDesktopConnections = 512;
  // A tunnel is read when its window and the transport have room for 11
  // messages; one read then takes as many as both have room for, up to 32,
  // and hands them to the transport in one call.
  static constexpr uint32_t kReadMessages = 11;
  static constexpr uint32_t kReadMessagesMax = 32;
  static constexpr size_t kReadMax = size_t(kReadMessagesMax) * protocol::kRdpDataMax;
  static constexpr int64_t kMessageRoom = int64_t(kRdpDataMessageMax) + kTransportBlockSlack;
  static constexpr int64_t kReadRoom = int64_t(kReadMessages) * kMessageRoom;
  static constexpr int64_t kAckRoom = int64_t(protocol::rdp_data_ack::kSize) + kTransportBlockSlack;
  static constexpr uint64_t kActiveUs = 5'000'000;
  static constexpr uint64_t kIdleUs = 30'000'000;
  static constexpr uint32_t kPumpIntervalMs = 10;
  // With nothing in flight, no re-send and no request unanswered, the timer
  // pass runs this seldom: its duties are then the once-a-second
  // acknowledgement and the idle limits.
  static constexpr uint32_t kIdlePumpIntervalMs = 250;
  static constexpr int kListenWaitMs = 1000;
  // A tunnel paused for transport room is looked at again this soon when the
  // context has no room signal.
  static constexpr int kRoomRetryMs = 1;
  // An unanswered connection request is sent again after this long, until
  // the idle limit: longer than the peer's bounded desktop connect, so a slow
  // desktop server is not asked twice, and than the path choice's 2 s silence
  // rule, so that a request lost on a direct path gone quiet takes the relay.
  static constexpr uint64_t kRequestResendUs = 2'500'000;
  // A tunnel whose local peer ended waits this long at most for the far side
  // to acknowledge what it sent; the far side acknowledges what it queued.
  static constexpr uint64_t kFinishUs = 30'000'000;
  // A tunnel the far side ended writes what it holds to its local socket for
  // this long at most. The bytes are bounded by the windows: the output queue
  // and the receiving window, about 2.5 MB.
  static constexpr uint64_t kDrainUs = 30'000'000;
  // A connection request naming a tunnel made longer ago than this is not a
  // repeat: the peer answered requests stop once one answer came, so the peer
  // started anew (a restarted process numbers its tunnels from its first
  // socket again) and the old tunnel's far end is gone.
  static constexpr uint64_t kRepeatedRequestUs = 4 * kRequestResendUs;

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
  // The tunnel a repeated connection request names, or -1; a tunnel the
  // request cannot be a repeat for ends (with a reset) and -1 is returned.
  int64_t tunnel_for_request(uint64_t rem_id, uint32_t socket_rem);
  bool complete_connection(uint64_t rem_id, uint32_t socket_lcl, uint32_t socket_rem);
  void assign_usock(uint64_t rem_id, uint32_t usock);
  void on_path_changed(uint64_t rem_id);
  // kByPeer: the peer ended the tunnel, so what already arrived still goes
  // to the local socket before it is shut; kAbort: dropped at once.
  enum class End { kAbort, kByPeer };
  void remove_pair(uint64_t rem_id, uint32_t socket_lcl, uint32_t socket_rem,
                   End how = End::kAbort);
  void remove_by_remote(uint64_t rem_id, uint32_t socket_rem, End how = End::kAbort);
  void remove_machine(uint64_t rem_id, End how = End::kAbort);
  void remove_all();
  size_t size();

  // ---- data paths ----
  // A CLD_MSG_RDP_DATA that arrived on `socket`, addressed to this machine; the list owns it.
  void recv_rdp_data(int socket, protocol::Packet message);
  // The same through the transfer server from the relay key's owner `from`;
  // returns the acknowledgement to send back through it when one is due
  // (empty otherwise). Taken only for a tunnel of `from`.
  protocol::Packet handle_rdp_data(protocol::Packet message, uint64_t from);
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
  // The same through the transfer server, `from` being the relay key's owner:
  // the answer to send back through it (empty when there is none). Each acts
  // only on tunnels of `from`, and a request or answer must name `from` as
  // its other end.
  protocol::Packet handle_rdp_conn_requ(protocol::MsgBytes message, uint64_t from);
  void handle_rdp_conn_resp(protocol::MsgBytes message, uint64_t from);
  protocol::Packet handle_rdp_disconn_requ(protocol::MsgBytes message, uint64_t from);
  void recv_relayed_ack(protocol::MsgBytes message, uint64_t from);
  // A data message or acknowledgement for `tunnel` came through the relay
  // from `from`; nothing happens unless the tunnel is one of `from`.
  void mark_relayed(uint32_t tunnel, uint64_t from);

  // Log-off: listeners closed, connections removed, threads kept.
  void logoff();

  // One pass of the I/O thread's two duties (its loop runs them; tests may
  // too): serving the local sockets and the due sends, and the timers.
  // Each pass ends by retiring the local sockets of the tunnels it removed.
  void listen_pass(int max_wait_ms);
  void pump_pass();

 private:
  using ConnPtr = std::shared_ptr<RdpConnection>;

  ConnPtr find_by_local(uint32_t socket_lcl);
  std::vector<ConnPtr> snapshot();
  void add_connection_locked(uint64_t rem_id, uint32_t socket_lcl, uint32_t socket_rem,
                             uint32_t usock);
  // Takes the record out of the table (the table lock held); its local
  // socket's retirement is the I/O thread's (finish_removed). `reset`: the
  // local socket is reset whatever the tunnel still holds (it is anyway when
  // something it accepted is lost).
  void remove_locked(const ConnPtr& c, bool reset = false);
  void remove(const ConnPtr& c, bool reset = false);
  void finish_removed();
  // Acknowledgements, re-sends and a finished tunnel's disconnect the
  // receiving threads left due.
  void send_due(const ConnPtr& c, int socket, int* wait_ms);
  void end_locked(const ConnPtr& c, End how);
  // The tunnel is over on the wire: its queued data goes to the local socket
  // on the I/O thread, then the socket is shut (the table lock held).
  void start_drain(const ConnPtr& c);
  // A disconnect request from `requester` naming the tunnel by either id, or neither.
  void on_peer_disconnect(uint64_t requester, uint32_t first, uint32_t second);
  // Whether a tunnel message about `machine` may come on `socket`: the cloud
  // socket (the cloud checks its sender) or that machine's own direct socket.
  bool from_machine(int socket, uint64_t machine, uint32_t usock = 0);
  // The socket for this connection's messages; -1 when it has none.
  int transport_for(const RdpConnection& c);
  bool can_read(RdpConnection& c, int socket, bool* window_full);
  // The tunnel needs `need` bytes of transport room on `socket`: asks for the
  // room signal (the I/O thread then sleeps until it), or, without one, looks
  // again in kRoomRetryMs. True when the room came meanwhile.
  bool wait_for_room(int socket, int64_t need, int* wait_ms);
  static void room_freed(void* list) { static_cast<CRdpConnectionList*>(list)->wake_listener(); }
  void take_data(const ConnPtr& c, int socket, protocol::Packet message, Path from,
                 protocol::Packet* relay_ack);
  void read_local(const ConnPtr& c);
  void write_local(const ConnPtr& c);
  // The local stream ended: forced acknowledgement, disconnect request, drain.
  void end_connection(const ConnPtr& c, int socket);
  void local_end(const ConnPtr& c, int socket);
  // The pump's step for a tunnel that is ending; true when it is done with it.
  bool pump_ending(const ConnPtr& c, int socket, uint64_t now);
  void accept_ready(const std::vector<platform::PollEntry>& ready);
  void send_conn_request(uint64_t rem_id, uint32_t socket_lcl, int socket);
  void repeat_conn_request(const ConnPtr& c, uint64_t now);
  void fall_back_to_cloud(const ConnPtr& c);
  // Reserves room for one more desktop-server connection of `rem_id`; false at a cap.
  bool reserve_desktop(uint64_t rem_id);
  void release_desktop_locked(uint64_t rem_id);
  // One wake per pass at most: the flag is cleared when the I/O thread drains.
  void wake_listener() {
    if (!m_wake_pending.exchange(true, std::memory_order_acq_rel)) m_waker.wake();
  }

  // The timer pass's acknowledgements, gathered per socket (pump.cpp).
  struct AckRun;
  bool queue_ack(const ConnPtr& c, int socket, std::vector<AckRun>& runs);
  void send_runs(std::vector<AckRun>& runs);
  void io_loop();
  void poll_pass(int max_wait_ms);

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
  SenderRefusals m_refusals;
  // Desktop-server connects in progress (under m_connections_lock).
  std::vector<std::pair<uint64_t, size_t>> m_desktop_pending;
  size_t m_desktop_pending_total = 0;
  RefusalLog m_desktop_cap_log;
  platform::PollWaker m_waker;
  int m_room_token = -1;  // the context's room signal, when it has one
  uint64_t m_next_pump_us = 0;
  bool m_pump_busy = true;  // the I/O thread's: the timer pass has work at 10 ms
  std::thread m_io_thread;
};

}  // namespace zc::tunnel
