// The cloud's protocol logic: dispatcher and cloud servers. It owns no socket:
// the I/O layer reports connections and whole messages, and carries out the
// sends and closes the core leaves in its outbox. Thread-safe (one lock).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cloud_model.h"
#include "cloud_time.h"
#include "outbox.h"
#include "protocol/msg_cloud_answers.h"
#include "protocol/msg_cloud_requests.h"

namespace zc::devcloud {

class StateStore;

enum class Role { kDispatcher, kServer };

struct CoreConfig {
  std::vector<protocol::cloud_side::ServerEntry> servers;  // what CLD_MSG_CLOUD_RESP lists
  std::string ts_host;
  uint16_t ts_port = 0;
  std::array<uint16_t, 4> version{1, 0, 0, 0};
  std::string version_text = "zelkora-cloud development cloud";
};

struct CoreClock {
  std::function<uint64_t()> mono_ms;  // offline checks, QR expiry
  std::function<uint64_t()> unix_ms;  // cloud times
  std::function<uint64_t()> random;   // ids and codes
};

// A machine as the control port lists it.
struct MachineView {
  uint64_t id;
  std::string user;
  uint16_t client_type;
  bool online;
  std::string finger, name;
  std::vector<protocol::cloud_side::AddressEntry> candidates;
};

class CloudCore {
 public:
  static constexpr uint64_t kOfflineAfterMs = 60000;
  static constexpr uint64_t kQrLifetimeMs = 300000;

  CloudCore(AccountsFile accounts, CoreConfig config, CoreClock clock, StateStore* store);

  // The listening endpoints, once bound (ports chosen at start-up).
  void set_endpoints(std::vector<protocol::cloud_side::ServerEntry> servers, std::string ts_host,
                     uint16_t ts_port);

  void connected(ConnId conn, Role role, int server,
                 const protocol::cloud_side::AddressEntry& observed);
  void received(ConnId conn, protocol::cloud_side::MsgBytes msg);
  void disconnected(ConnId conn);
  // Drops connections silent for 60 s and expired QR codes.
  void tick();
  Outbox take_outbox();

  // Control knobs.
  void set_silent(Role role, int server, bool on);  // server -1: every server
  void set_no_servers(bool on);
  size_t server_count();
  std::vector<MachineView> machines();
  bool close_machine(uint64_t id);
  bool replace_candidates(uint64_t id,
                          std::optional<std::vector<protocol::cloud_side::AddressEntry>> list);
  bool withhold_candidates(uint64_t id, bool on);
  bool send_error(uint64_t id, uint32_t code, std::optional<uint32_t> user_field,
                  std::optional<uint64_t> machine_field);
  bool drop_machine(uint64_t id);
  bool set_disabled(const std::string& user, bool on);
  bool verify_qr(uint32_t qr_id, const std::string& user);
  // The next LOGIN_RESP to the account, and the next verified QRCODE_ISVERIFIED_RESP
  // for it, carry `name` as the user name (a name the library must refuse, for
  // its tests); nullopt cancels. False for an unknown account.
  bool set_next_login_name(const std::string& user, std::optional<std::string> name);
  std::vector<uint32_t> pending_qr_ids();

  // Whether the connection has logged a machine in (so the pre-login limits end).
  bool logged_in(ConnId conn);

  // For the transfer server's login: the machine is logged in with these ids.
  bool machine_online(uint32_t user_id, uint64_t machine_id, uint16_t client_type);

 private:
  struct Session {
    Role role = Role::kServer;
    int server = 0;
    protocol::cloud_side::AddressEntry observed;
    uint64_t machine = 0;  // logged-in machine, 0 before login
    uint32_t user_id = 0;
    uint64_t last_rx_ms = 0;
  };
  struct Qr {
    std::string code;
    uint64_t created_ms = 0;
    uint32_t verified_by = 0;  // user id, 0 while pending
  };

  void dispatcher_message(ConnId conn, Session& s, uint16_t type,
                          protocol::cloud_side::MsgBytes msg);
  void server_message(ConnId conn, Session& s, uint16_t type, protocol::cloud_side::MsgBytes msg);
  void logged_in_message(ConnId conn, Session& s, Account& acc, Machine& me, uint16_t type,
                         protocol::cloud_side::MsgBytes msg);

  void send(ConnId conn, protocol::cloud_side::Message m);
  void send_cloud_resp(ConnId conn, const Session& s);
  protocol::cloud_side::HeaderIds ids_of(const Session& s) const { return {s.user_id, s.machine}; }
  void login(ConnId conn, Session& s, Account& acc, uint16_t client_type, const std::string& finger,
             const std::string& name, bool with_credentials);
  void detach(ConnId conn);  // the session's machine goes offline; the session stays
  void end_session(ConnId conn);
  Account* account_by_id(uint32_t user_id);
  Account* account_by_name(const std::string& name);
  Machine* machine(uint64_t id);
  std::vector<protocol::cloud_side::AddressEntry> candidates(const Machine& m) const;
  void forward_tunnel(const Session& s, protocol::cloud_side::MsgBytes msg);
  void upload_app(ConnId conn, Session& s, Account& acc, Machine& me,
                  protocol::cloud_side::MsgBytes msg);
  void realapp(ConnId conn, Session& s, Account& acc, protocol::cloud_side::MsgBytes msg);
  void user_log(const Account& acc, const Machine& me, protocol::cloud_side::MsgBytes msg);
  double next_time();
  void save(const Account& acc);
  void save_global();
  std::string random_code();
  uint32_t random_u32_nonzero();

  std::mutex mu_;
  CoreConfig config_;
  CoreClock clock_;
  StateStore* store_;
  std::vector<Account> accounts_;
  std::map<uint64_t, Machine> machines_;
  std::map<ConnId, Session> sessions_;
  std::map<uint32_t, Qr> qrs_;
  CloudClock times_;
  uint64_t next_app_id_ = 100001;
  bool dispatcher_silent_ = false;
  std::map<int, bool> server_silent_;
  bool no_servers_ = false;
  std::map<uint32_t, std::string> next_login_name_;  // by user id
  std::string take_login_name(const Account& acc, const std::string& normal);
  Outbox out_;
};

}  // namespace zc::devcloud
