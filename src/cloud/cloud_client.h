// CCloudClient: the one session of the process with the cloud. It owns the
// cloud socket, the remote machine table and the local store; its receive
// thread is the only reader of every transport socket, its watcher does the
// timed work.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "cloud/relay_entries.h"
#include "cloud/tunnel_context_impl.h"
#include "cloud/udt_stream.h"
#include "log/refusal_log.h"
#include "peers/peer_context.h"
#include "peers/remote_machine_table.h"
#include "platform/named_event.h"
#include "portmap/port_mapper.h"
#include "protocol/frame.h"
#include "protocol/msg_session.h"
#include "relay/relay_service.h"
#include "relay/ts_dispatch.h"
#include "store/store_worker.h"
#include "store/user_config.h"
#include "transport/udt.h"
#include "tunnel/connection_list.h"
#include "zelkoraconn.h"

namespace zc::cloud {

using transport::UDTSOCKET;

// Last-error values of the session's own failures.
inline constexpr int kErrDispatcherUnreachable = 0x8001;
inline constexpr int kErrNoServerReachable = 0x8002;
inline constexpr int kErrLoginTimeout = 0x8003;
inline constexpr int kErrCloudLost = 0x8005;
inline constexpr int kErrLocalPortBusy = ZC_ERR_LOCAL_PORT_BUSY;
inline constexpr int kErrLoginRefused = ZC_ERR_LOGIN_REFUSED;

// At most this many listed cloud servers are tried per dispatcher answer: a
// silent one costs the whole connect limit.
inline constexpr size_t kMaxServersTried = 4;
// Picks of a chosen local port when the one drawn is taken.
inline constexpr int kMaxPortPicks = 16;

inline constexpr int kStatusLoggedIn = 5;
inline constexpr int kStatusPosted = 6;

inline constexpr const char* kChangeEventName = "Zelkora_Server_Side_Application_Changed";

// Draws of the chosen local port (tests inject one); the offset into the range.
using PortDraw = uint32_t (*)();

// One connect to a listed cloud server, run on the receive thread. It is
// registered so that close_cloud, stop_login, a new login and finalisation
// cancel it while it waits.
struct ServerAttempt {
  std::atomic<uint8_t> abort{0};
};

struct QrRequest {
  std::atomic<uint8_t> busy{0};
  std::atomic<uint8_t> answered{0};
  uint64_t request_time = 0;
  uint32_t qr_id = 0;
  std::array<char, 40> code{};
  uint8_t request_flag = 0;
};

struct OpenAppRequest {
  std::atomic<uint8_t> busy{0};
  std::atomic<uint8_t> answered{0};
  uint64_t request_time = 0;
  std::atomic<uint64_t> app_id{0};
  std::atomic<uint64_t> real_app_id{0};
  std::atomic<uint64_t> server{0};
};

class CCloudClient final : public protocol::FrameSession, public peers::PeerContext {
 public:
  explicit CCloudClient(std::string data_dir);
  ~CCloudClient() override;
  CCloudClient(const CCloudClient&) = delete;
  CCloudClient& operator=(const CCloudClient&) = delete;

  // Initialisation steps after construction: client type, local port,
  // change event (server side), watcher and receive threads.
  void start(uint16_t client_type, uint16_t local_port);
  // Finalisation's first steps: every wait and pending connect ends, both
  // threads are joined. Safe to call twice.
  void stop();

  // ---- FrameSession ----
  int cloud_socket() const override { return m_cloud_socket.load(); }
  void on_received(int socket) override;

  // ---- PeerContext ----
  uint16_t local_port() const override { return m_local_port.load(); }
  bool session_alive() const override { return !m_quit.load(); }
  void send_hello(UDTSOCKET sock) override;
  bool relay_peer_ready(uint64_t machine_id) override { return m_relay.peer_ready(machine_id); }
  void on_peer_synced(uint64_t machine_id, UDTSOCKET sock) override;
  void on_connector_restarted(uint64_t machine_id) override;

  // ---- connection (cloud_connection.cpp) ----
  // A socket bound to the local port, or -1 (*port_busy tells whether the
  // bind failed).
  UDTSOCKET new_socket(bool* port_busy = nullptr);
  // `abort` ends the wait early; null means the host-thread flag of the
  // dispatcher connect.
  int connect_cloud(UDTSOCKET socket, const std::string& host, uint16_t port,
                    const std::atomic<uint8_t>* abort = nullptr);
  // Closes the cloud socket (status -1) and ends the current login round: a
  // server attempt still running is cancelled and can no longer log in.
  void close_cloud();
  // Sends on the cloud socket; false when nothing went out.
  bool send_cloud(const protocol::Packet& message);
  bool send_on(UDTSOCKET socket, const protocol::Packet& message);
  protocol::MsgIds ids() const { return {m_user_id.load(), m_machine_id.load()}; }

  // ---- receive loop (workrecv.cpp) ----
  int workrecv();
  void dispatch(UDTSOCKET socket, protocol::Packet& message);

  // ---- flows of the exports (login.cpp, requests.cpp) ----
  uint8_t login_cloud(const char* user, const char* password, const char* finger, const char* name,
                      uint16_t mode, uint8_t remember, const uint32_t login_extra[2]);
  void stop_login();
  void logoff_cloud();
  int post_my_ip_list(const char (*addresses)[16], int count);
  int request_qrcode(uint32_t* qr_id, char code[40]);
  void verify_qrcode(uint32_t qr_id, const char* code, uint8_t flag, zc_verify_func callback);
  void report_user_log(uint16_t kind, uint16_t code, uint32_t v1, uint32_t v2, const void* data,
                       uint16_t length);
  int request_user_base_info(int* size, UserBaseInfo* buffer);
  int request_app_info(uint16_t* count, AppInfoEntry* entries);
  int get_same_app(uint64_t app_id, SameAppEntry* entries, int* count);
  int request_remote_machine_info(uint16_t* count, MachineSummary* machines);
  void set_system_info(uint32_t a, uint32_t b, uint32_t c, uint32_t d);
  void request_version(uint16_t version[4], char* text);
  void set_new_machine_callback(zc_new_machine_func cb) { m_new_machine_callback.store(cb); }
  uint8_t get_account_config(uint64_t machine_id, AccountConfig* out);

  // ---- desktop tunnels (tunnels.cpp) ----
  int open_desktop(uint64_t machine_id, uint16_t* local_port);
  int open_app(uint64_t app_id, uint16_t* local_port, uint64_t* real_app_id, uint64_t* server);
  void set_rdp_port(uint16_t port);
  tunnel::CRdpConnectionList* tunnels() { return m_tunnels.get(); }

  // ---- relay (relay_wiring.cpp) ----
  void use_trans_server(uint16_t id);
  void on_trans_server_resp(const protocol::Packet& m);
  // Closes the transfer-server client and joins the relay's I/O thread.
  void stop_relay();
  void send_speed_probes();
  relay::RelayService& relay() { return m_relay; }

  // ---- answers (handlers.cpp, handlers_apps.cpp) ----
  void on_error_resp(const protocol::Packet& m);
  void on_cloud_resp(const protocol::Packet& m);
  void on_login_resp(const protocol::Packet& m);
  void on_post_ipport_resp();
  void on_server_id_resp(const protocol::Packet& m);
  void on_remote_ipport_resp(const protocol::Packet& m);
  void on_check_setting_resp(const protocol::Packet& m);
  void on_check_applist_resp(const protocol::Packet& m);
  void on_download_applist_resp(const protocol::Packet& m);
  void on_upload_app_resp(const protocol::Packet& m);
  void on_upload_appicon_resp(const protocol::Packet& m);
  void on_download_appicon_resp(const protocol::Packet& m);
  void on_upload_logo_resp(const protocol::Packet& m);
  void on_download_logo_resp(const protocol::Packet& m);
  void on_upload_user_resp(const protocol::Packet& m);
  void on_download_user_resp(const protocol::Packet& m);
  void on_check_version_resp(const protocol::Packet& m);
  void on_qrcode_resp(const protocol::Packet& m);
  void on_qrcode_isverified_resp(const protocol::Packet& m);
  void on_realapp_by_app_resp(const protocol::Packet& m);
  // The tunnel rows of the receive loop; false for other types. Takes a data
  // message's ownership.
  bool dispatch_tunnel(UDTSOCKET socket, protocol::Packet& m);
  void send_post_account_cfg();
  void send_sync_checks();

  // ---- store work (store_tasks.cpp) ----
  // Runs `apply` on the store worker with a copy of `m`, after every store
  // update posted before it: what compares with the store or writes it never
  // runs on the receive thread, and still runs in arrival order.
  void post_store(const protocol::Packet& m, std::function<void(const protocol::Packet&)> apply);
  store::StoreWorker& store_worker() { return *m_store_worker; }

  // ---- watcher (watcher.cpp) ----
  int watcher();
  // Posts one upload pass to the store worker unless one waits already.
  void post_upload_pass();
  void upload_pass();
  // The cloud silence rule at tick `now`.
  bool cloud_silent(uint32_t now) const;

  // ---- state the exports and the tests read ----
  int status() const { return m_status.load(); }
  int last_error() const { return m_last_error.load(); }
  bool logged_in() const { return m_status.load() >= kStatusLoggedIn; }
  bool server_side() const { return m_client_type == 0; }
  uint64_t machine_id() const { return m_machine_id.load(); }
  uint32_t user_id() const { return m_user_id.load(); }
  peers::CRemoteMachineTable& machines() { return *m_machines; }
  store::CUserConfig& user_config() { return *m_user_config; }
  // The change event a console raises; null on the client side.
  platform::NamedEvent* change_event() { return m_change_event.get(); }

  // Test seam for the chosen local port: nullptr restores the session's own generator.
  static void set_port_draw(PortDraw draw);

  // ---- port mapping on the home router (port_mapping.cpp) ----
  // Starts keeping the session's port mapped, off the login path; a mapping
  // of the same port from an earlier login is kept.
  void start_port_mapping();
  // Deletes the mapping (a bounded exchange with the gateway) and forgets it.
  void stop_port_mapping();
  // Test seam: the gateway clients a mapper uses; also asked when the cloud is
  // on this host. An empty function restores the build's own (which are never
  // asked for a cloud on loopback).
  static void set_gateway_clients(portmap::ClientFactory clients);

 private:
  friend class CloudTunnelContext;
  bool logged_in_or_quit() const;
  // Connects a fresh cloud socket to the dispatcher (status 1); false after
  // recording the failure.
  bool connect_dispatcher();
  bool login_by_password(const char* user, const char* password, const char* finger,
                         const char* name);
  bool login_by_code(uint32_t id, const char* code, const char* finger, const char* name);
  bool login_by_code_text(const char* id, const char* code, const char* finger, const char* name);
  bool login_by_qrcode_text(const char* id, const char* code, const char* finger, const char* name);
  bool login_by_qrcode(uint32_t id, const char* code, const char* finger, const char* name);
  // Steps shared by the logins once the first request went out.
  bool wait_dispatcher(int max_sleeps);
  bool wait_logged_in(int max_sleeps);
  bool stopping() const { return m_stop_login.load() || m_quit.load(); }
  void send_login_or_code_requ();
  void fail_login_with_bad_name(const std::string& user);
  void lose_cloud(const char* line);
  void set_last_error(int code) {
    m_last_error.store(code);
    m_error_count.fetch_add(1);
  }
  void erase_session_state();
  // Sends the host's last list plus the router's mapped entry; `why` is
  // logged when the library posts on its own.
  void send_address_list(const char* why);
  void on_mapped_entry(const std::optional<portmap::MappedEntry>& entry);
  bool cloud_on_loopback() const;
  // Login rounds: a dispatcher answer acts only for the round that is
  // waiting, and a server attempt publishes its socket only while that round
  // is current.
  void begin_login_round();
  void end_login_round();
  void cancel_server_attempt();
  std::shared_ptr<ServerAttempt> register_server_attempt(uint32_t round);
  void unregister_server_attempt();
  bool server_attempt_running() const;
  bool publish_server_socket(uint32_t round, UDTSOCKET s);
  // Status 5 only while the round that waits for it is current.
  bool publish_logged_in(uint32_t round);
  uint16_t draw_local_port();
  UDTSOCKET bind_socket(bool& busy);
  // The next chosen port when the current one was found taken before any
  // socket of the session was bound to it; false when none is left to try.
  bool pick_another_port();

  struct LoginTexts {
    std::string user, password, finger, name, code;
    uint32_t code_id = 0;
    uint32_t login_extra[2] = {0, 0};
    bool code_login = false;
  };
  LoginTexts login_texts() const;

  UdtStream m_stream;
  protocol::Framer m_framer{m_stream, this};

  std::thread m_recv_thread;
  std::thread m_watch_thread;
  std::atomic<uint32_t> m_last_cloud_rx{0};
  std::atomic<UDTSOCKET> m_cloud_socket{-1};
  std::atomic<uint16_t> m_local_port{0};
  // Whether the port was drawn (initialisation's port 0) and not yet bound by
  // any socket: only then may a busy port be replaced.
  std::atomic<bool> m_port_chosen{false};
  std::atomic<bool> m_port_bound{false};
  std::atomic<int> m_port_picks{0};
  std::mt19937 m_random;

  mutable std::mutex m_text_lock;  // the login texts: written by the host and the receive thread
  LoginTexts m_texts;

  std::atomic<uint32_t> m_user_id{0};
  std::atomic<uint64_t> m_machine_id{0};
  std::atomic<zc_verify_func> m_verify_callback{nullptr};
  QrRequest m_qr;
  std::mutex m_info_lock;  // system info and version
  protocol::SystemInfo m_system_info{};
  std::array<uint16_t, 4> m_version{};
  std::string m_version_text;

  std::unique_ptr<peers::CRemoteMachineTable> m_machines;
  RefusalLog m_source_refusals;  // messages a peer socket may not send
  // The latest SERVER_ID_RESP's ids, sorted (receive thread only).
  std::vector<uint64_t> m_listed_servers;
  RefusalLog m_unlisted_refusals;
  OpenAppRequest m_open_app;
  CloudTunnelContext m_tunnel_ctx{*this};
  // Created by start, destroyed first by the destructor: its threads use the
  // machine table and the framing until they are joined.
  std::unique_ptr<tunnel::CRdpConnectionList> m_tunnels;
  // Stopped before the tunnel list goes: its I/O thread enters the list.
  relay::RelayService m_relay;
  CloudRelayEntries m_relay_entries{*this};
  relay::TsDispatcher m_ts_dispatch{m_relay_entries};
  uint16_t m_client_type = 0;
  std::atomic<uint8_t> m_quit{0};
  std::atomic<int> m_status{0};
  std::atomic<int> m_last_error{0};
  // Counts every change of the last error: a login can tell whether it set one.
  std::atomic<uint32_t> m_error_count{0};
  std::unique_ptr<platform::NamedEvent> m_change_event;
  std::atomic<uint8_t> m_stop_login{0};
  // Set by stop_login and finalisation: a pending regular connect gives up.
  std::atomic<uint8_t> m_abort_connect{0};
  mutable std::mutex m_attempt_lock;  // the server attempt and the login round
  std::shared_ptr<ServerAttempt> m_attempt;
  std::atomic<uint32_t> m_login_round{0};
  std::atomic<bool> m_login_waiting{false};
  std::atomic<zc_new_machine_func> m_new_machine_callback{nullptr};
  std::string m_data_dir;
  std::unique_ptr<store::CUserConfig> m_user_config;
  // Destroyed before the store (it runs tasks on it); stopped by stop().
  std::unique_ptr<store::StoreWorker> m_store_worker;
  std::atomic<bool> m_upload_posted{false};
  std::atomic<uint8_t> m_remember_password{1};

  // The address list: the host's last entries and the router's mapped one.
  mutable std::mutex m_post_lock;
  std::vector<std::array<char, 16>> m_host_addresses;
  bool m_host_posted = false;  // since the last login
  std::optional<portmap::MappedEntry> m_mapped;
  // Last member: destroyed first, its thread posts through the session.
  std::mutex m_map_lock;
  std::unique_ptr<portmap::PortMapper> m_port_mapper;
};

}  // namespace zc::cloud
