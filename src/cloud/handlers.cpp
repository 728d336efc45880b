// Answers that move the login forward and keep the session fields and the
// machine table up to date.
#include <algorithm>
#include <cstring>
#include <set>

#include "cloud/cloud_client.h"
#include "log/debug_log.h"
#include "platform/clock.h"
#include "protocol/msg_apps.h"
#include "protocol/msg_machines.h"
#include "protocol/msg_qrcode.h"
#include "protocol/msg_session.h"
#include "protocol/msg_types.h"
#include "store/app_sync.h"
#include "store/last_user.h"
#include "store/user_dir.h"

namespace zc::cloud {

namespace {
constexpr uint32_t kErrWrongPassword = 3;
constexpr uint32_t kErrLoggedInElsewhere = 4;
constexpr uint32_t kErrAccountDisabled = 13;
constexpr uint32_t kErrMachineRemoved = 15;
constexpr uint32_t kErrAppUnknown = 14;
constexpr uint32_t kErrTunnelGone = 19;

// Counts bytes, not characters; a shorter text comes back whole.
std::string cut32(const std::string& s) { return s.substr(0, 32); }
}  // namespace

void CCloudClient::on_error_resp(const protocol::Packet& m) {
  const auto e = protocol::parse_error_resp(m.bytes());
  if (!e) {
    debug_log("on_error_resp: message too short\n");
    return;
  }
  debug_log("on_error_resp: %d \n", static_cast<int>(e->code));
  set_last_error(static_cast<int>(e->code));
  if (logged_in()) {
    if (e->code == kErrLoggedInElsewhere || e->code == kErrAccountDisabled ||
        e->code == kErrMachineRemoved) {
      erase_session_state();
      close_cloud();
    } else if (e->code == kErrAppUnknown && m_open_app.busy.load()) {
      m_open_app.busy.store(0);
      m_open_app.answered.store(0);
    } else if (e->code == kErrTunnelGone && m_tunnels) {
      const protocol::MsgHeader h = m.header();
      if (h.user_id != 0) {
        m_tunnels->remove_by_remote(h.machine_id, h.user_id);
      } else {
        m_tunnels->remove_machine(h.machine_id);
      }
    }
    return;
  }
  if (e->code == kErrWrongPassword) store::save_last_user(m_data_dir, login_texts().user, "");
  close_cloud();
}

void CCloudClient::on_cloud_resp(const protocol::Packet& m) {
  const uint32_t round = m_login_round.load();
  // Only a waiting login acts on it: a late answer must not start a login of its own.
  if (!m_login_waiting.load()) {
    debug_log("on_cloud_resp: no login waits for it, ignored\n");
    return;
  }
  const auto servers = protocol::parse_cloud_resp(m.bytes());
  const UDTSOCKET old = m_cloud_socket.exchange(-1);
  if (old != -1) transport::udt_close(old);
  m_status.store(3);
  // A fresh socket per server: a connect that ran into its limit leaves its
  // socket unusable for another connect.
  const std::vector<protocol::CloudServer> listed =
      servers ? *servers : std::vector<protocol::CloudServer>{};
  size_t tried = 0;
  for (const protocol::CloudServer& server : listed) {
    if (stopping() || round != m_login_round.load()) break;
    if (tried == kMaxServersTried) {
      debug_log("on_cloud_resp: %zu servers tried, the other %zu are not\n", tried,
                listed.size() - tried);
      break;
    }
    ++tried;
    const UDTSOCKET s = new_socket();
    if (s == -1) break;
    const std::shared_ptr<ServerAttempt> attempt = register_server_attempt(round);
    const int r = connect_cloud(s, server.host, server.port, &attempt->abort);
    unregister_server_attempt();
    if (r == 0 && publish_server_socket(round, s)) {
      send_login_or_code_requ();
      // close_cloud may have ended the round meanwhile: its -1 stays.
      int connecting = 3;
      m_status.compare_exchange_strong(connecting, 4);
      return;
    }
    transport::udt_close(s);
  }
  // A new login or close_cloud took over: their status stands. A connect cut
  // short by stop_login leaves -1 (no socket), whichever came first.
  if (round != m_login_round.load() && !stopping()) return;
  m_status.store(-1);
  // Servers cut short by stop_login or finalisation were not unreachable.
  if (!stopping()) set_last_error(kErrNoServerReachable);
}

// Serves both answers that can name a user. close_cloud sets status -1, so logged_in() is false
// afterwards.
void CCloudClient::fail_login_with_bad_name(const std::string& user) {
  debug_log("login answer names user \"%s\", which is not a plain directory name\n", user.c_str());
  close_cloud();
}

void CCloudClient::on_login_resp(const protocol::Packet& m) {
  const uint32_t round = m_login_round.load();
  if (!m_login_waiting.load()) {
    debug_log("on_login_resp: no login waits for it, ignored\n");
    return;
  }
  const auto r = protocol::parse_login_resp(m.bytes());
  if (!r) {
    debug_log("on_login_resp: message too short\n");
    return;
  }
  const std::string user = cut32(r->info.user);
  // Checked before any id is stored or status 5 is set, so that a login
  // waiting for status 5 cannot already have succeeded.
  if (!r->info.user.empty() && !store::is_plain_user_name(user)) {
    fail_login_with_bad_name(user);
    return;
  }
  if (r->info.user.empty() && !store::is_plain_user_name(login_texts().user)) {
    fail_login_with_bad_name(login_texts().user);
    return;
  }
  m_user_id.store(r->user_id);
  m_machine_id.store(r->machine_id);
  if (!publish_logged_in(round)) {
    debug_log("on_login_resp: the login gave up meanwhile, ignored\n");
    return;
  }
  debug_log("on_login_resp user_id:%d machine_id:0x%x \n", static_cast<int>(r->user_id),
            static_cast<unsigned>(r->machine_id & 0xFFFFFFFFu));
  start_port_mapping();
  debug_log("product:%s\n", r->info.product.c_str());
  debug_log("company:%s\n", r->info.company.c_str());
  debug_log("contact:%s\n", r->info.contact.c_str());
  debug_log("phone:%s\n", r->info.phone.c_str());
  debug_log("email:%s\n", r->info.email.c_str());
  if (!r->info.user.empty()) {
    const std::string password = cut32(r->info.password);
    {
      std::lock_guard<std::mutex> lock(m_text_lock);
      m_texts.user = user;
      m_texts.password = password;
    }
    debug_log("on_login_resp user:%s\n", user.c_str());
    if (m_remember_password.load()) store::save_last_user(m_data_dir, user, password);
  }
  // The store's part waits for its file on the store worker; the answers to
  // the sync checks queue behind it there.
  store::UserInfo info{r->info.product, r->info.company, r->info.contact, r->info.phone,
                       r->info.email};
  m_store_worker->post([this, dir = store::make_user_dir(m_data_dir, login_texts().user),
                        info = std::move(info), time = r->info.time]() mutable {
    m_user_config->set_user_dir(dir);
    store::on_login_user_info(*m_user_config, std::move(info), time);
    if (server_side()) send_post_account_cfg();
    if (server_side() && m_change_event) m_change_event->signal();
  });
  send_sync_checks();
}

void CCloudClient::send_post_account_cfg() {
  // The account keys come from zelkora.ini only: never send defaults for them.
  if (!m_user_config->loaded()) return;
  AccountConfig cfg{};
  cfg.SameAccount = m_user_config->get_SameAccount();
  const std::string name = m_user_config->get_AccountName();
  const std::string pass = m_user_config->get_AccountPass();
  std::memcpy(cfg.AccountName, name.data(), std::min(name.size(), sizeof cfg.AccountName));
  std::memcpy(cfg.AccountPass, pass.data(), std::min(pass.size(), sizeof cfg.AccountPass));
  send_cloud(protocol::build_post_account_cfg_requ(ids(), cfg));
}

// Sends three independent requests without waiting. The answers come back through
// on_check_version_resp, on_check_setting_resp and on_check_applist_resp.
void CCloudClient::send_sync_checks() {
  send_cloud(protocol::build_check_version_requ(ids(), m_client_type));
  send_cloud(protocol::build_header_only(protocol::CLD_MSG_CHECK_SETTING_REQU, ids()));
  send_cloud(protocol::build_check_applist_requ(ids(), m_client_type));
}

// Status 6 still counts as logged in, since logged_in() tests for 5 or more. Only the client side
// goes on to ask for the machine list, which leads to on_server_id_resp.
void CCloudClient::on_post_ipport_resp() {
  debug_log("on_post_ipport_resp type=%d\n", m_client_type);
  m_status.store(kStatusPosted);
  if (!server_side())
    send_cloud(protocol::build_header_only(protocol::CLD_MSG_SERVER_ID_REQU, ids()));
}

void CCloudClient::on_server_id_resp(const protocol::Packet& m) {
  const auto listed = protocol::parse_server_id_resp(m.bytes());
  if (!listed) {
    debug_log("on_server_id_resp: message too short\n");
    return;
  }
  std::set<uint64_t> fresh(listed->begin(), listed->end());
  for (const auto& rec : m_machines->snapshot()) fresh.erase(rec.machine_id);
  m_listed_servers.assign(listed->begin(), listed->end());
  std::sort(m_listed_servers.begin(), m_listed_servers.end());
  m_machines->erase_not_listed(*listed);
  for (const uint64_t id : *listed) m_relay.relay_peer(id);
  for (const uint64_t id : fresh) {
    debug_log("on_server_id_resp finded new server:0x%llx, request ip and port\n",
              static_cast<unsigned long long>(id));
    send_cloud(protocol::build_remote_ipport_requ(ids(), m_client_type, id));
  }
}

void CCloudClient::on_remote_ipport_resp(const protocol::Packet& m) {
  const auto r = protocol::parse_remote_ipport_resp(m.bytes());
  if (!r) {
    debug_log("on_remote_ipport_resp: message too short\n");
    return;
  }
  // A client asks for the machines of the latest server list only; anything
  // else would start a rendezvous for a machine it never listed. A server
  // learns of each client this way, so it takes every one (the table limits
  // how often one machine's record is replaced).
  if (!server_side() &&
      !std::binary_search(m_listed_servers.begin(), m_listed_servers.end(), r->machine)) {
    uint32_t suppressed = 0;
    if (m_unlisted_refusals.due(platform::now_us(), &suppressed))
      debug_log(
          "on_remote_ipport_resp: machine(0x%llx) is not in the server list, ignored (%u "
          "more not logged)\n",
          static_cast<unsigned long long>(r->machine), suppressed);
    return;
  }
  debug_log("on_remote_ipport_resp: local(0x%llx) machine(0x%llx)'s list ip:\n",
            static_cast<unsigned long long>(m_machine_id.load()),
            static_cast<unsigned long long>(r->machine));
  debug_log("finger=%s name=%s\n", r->finger.c_str(), r->name.c_str());
  std::vector<peers::PeerAddress> addresses(r->addresses.size());
  for (size_t i = 0; i < r->addresses.size(); ++i) {
    std::memset(&addresses[i], 0, sizeof addresses[i]);
    std::memcpy(addresses[i].ip, r->addresses[i].ip.data(),
                std::min(r->addresses[i].ip.size(), sizeof addresses[i].ip));
    addresses[i].port = r->addresses[i].port;
    debug_log("%d %.16s:%d\n", static_cast<int>(i + 1), r->addresses[i].ip.c_str(),
              r->addresses[i].port);
  }
  m_machines->add_machine(r->machine, m_machine_id.load(), r->name, addresses.data(),
                          static_cast<uint16_t>(std::min<size_t>(addresses.size(), 0xFFFF)),
                          server_side() ? peers::Replace::kLimited : peers::Replace::kAlways);
  if (const zc_new_machine_func cb = m_new_machine_callback.load()) {
    // Decided on the store worker, which may wait for the store's file.
    m_store_worker->post([this, cb, finger = r->finger.substr(0, protocol::kFingerWidth),
                          name = r->name.substr(0, protocol::kNameWidth)] {
      m_user_config->load_user_config();
      if (m_user_config->loaded() && m_user_config->get_SameAccount() == 0)
        cb(finger.c_str(), name.c_str());
    });
  }
}

void CCloudClient::on_check_version_resp(const protocol::Packet& m) {
  const auto r = protocol::parse_check_version_resp(m.bytes());
  if (!r) return;
  // One lock covers numbers and text, so a reader holding it gets both from the same answer.
  std::lock_guard<std::mutex> lock(m_info_lock);
  m_version = r->version;
  m_version_text = r->text;
}

void CCloudClient::on_qrcode_resp(const protocol::Packet& m) {
  const auto r = protocol::parse_get_qrcode_resp(m.bytes());
  // A repeated answer is dropped, and so is one whose echo does not match the flag of the current
  // request.
  if (!r || m_qr.answered.load() || r->echo != m_qr.request_flag) return;
  m_qr.qr_id = r->qr_id;
  std::memcpy(m_qr.code.data(), r->code.data(), m_qr.code.size());
  // Set last: the id and code are plain fields, and a reader that waits for this flag then sees
  // them complete.
  m_qr.answered.store(1);
}

// Any state but verified leaves the login texts untouched. A verified answer only fills in the
// user and password; it sends nothing and leaves the status alone.
void CCloudClient::on_qrcode_isverified_resp(const protocol::Packet& m) {
  const auto r = protocol::parse_qrcode_isverified_resp(m.bytes());
  if (!r) return;
  if (r->state != protocol::qrcode_isverified_resp::kVerified) {
    debug_log("on_qrcode_isverified_resp \xBC\xCC\xD0\xF8\xD1\xE9\xD6\xA4 status =%d \n", r->state);
    return;
  }
  const std::string user = cut32(r->user);
  if (!store::is_plain_user_name(user)) {
    fail_login_with_bad_name(user);
    return;
  }
  std::lock_guard<std::mutex> lock(m_text_lock);
  m_texts.user = user;
  m_texts.password = cut32(r->password);
}

}  // namespace zc::cloud
