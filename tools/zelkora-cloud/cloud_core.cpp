/*
 * Holds the accounts, machines, sessions and pending QR codes of a cloud service and answers the
 * protocol messages that reach it. received() routes a message by the session's role to
 * dispatcher_message() or server_message(); the latter handles logins and hands what needs a login
 * to logged_in_message(). Replies and closes are queued in out_ until the owner collects them with
 * take_outbox(). Entry points such as received() and tick() lock mu_, while helpers such as
 * detach() and send() rely on it being held, so a helper must not call an entry point. Changes to
 * account state are also written to the store, if there is one.
 */
#include "cloud_core.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "cloud_errors.h"
#include "protocol/msg_types.h"
#include "state_store.h"

namespace zc::devcloud {

using namespace zc::protocol;
using namespace zc::protocol::cloud_side;
using cloud_side::AddressEntry;  // the cloud side's record, not the catalogue's

namespace {

constexpr size_t kMaxPostedAddresses = 32;
constexpr size_t kMaxLogo = 4 << 20;
constexpr size_t kMaxAppFile = 1 << 20;
constexpr size_t kMaxAppsPerAccount = 1000;
constexpr size_t kMaxDownloadBytes = 8 << 20;
constexpr size_t kMaxPendingQr = 1024;

bool same_text(const std::string& a, const std::string& b) {
  // Compares every byte whatever the first difference, so timing tells nothing.
  unsigned diff = a.size() != b.size();
  for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool same_name_ci(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// inet_pton returns 1 for a complete dotted quad, so "10.0.0" and host names are refused, as is
// text of kAddressTextSize characters or more.
bool valid_ipv4(const std::string& ip) {
  in_addr a;
  return ip.size() < kAddressTextSize && inet_pton(AF_INET, ip.c_str(), &a) == 1;
}

std::string printable(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    // The backslash is escaped as well, so an escaped byte cannot be confused with literal text. A
    // line feed becomes \x0a, which keeps a log entry on one line.
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char b[5];
      std::snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
    }
  }
  return out;
}

}  // namespace

// Restores the counters and account states from the store, or seeds a state from the accounts file
// when nothing can be loaded. The store pointer may be null, in which case state lives in memory
// alone.
CloudCore::CloudCore(AccountsFile accounts, CoreConfig config, CoreClock clock, StateStore* store)
    : config_(std::move(config)), clock_(std::move(clock)), store_(store) {
  GlobalState g;
  if (store_ && store_->load_global(g)) {
    next_app_id_ = std::max(next_app_id_, g.next_app_id);
    times_.raise_to(g.last_time);
  }
  for (auto& def : accounts.accounts) {
    Account acc;
    acc.def = std::move(def);
    // A stored state takes precedence: once one exists, edits to the info texts, logo or apps in
    // the accounts file have no effect. Name, password, codes and the disabled flag still come
    // from the file through def.
    if (!store_ || !store_->load_account(acc.def.user_id, acc.state)) {
      // First start for this account: seed its state from the accounts file.
      AccountState& st = acc.state;
      st.info = acc.def.info;
      // With all five texts empty the time stays 0; otherwise it gets a fixed early value that
      // does not depend on when the service starts.
      st.info.time = acc.def.info.product.empty() && acc.def.info.company.empty() &&
                             acc.def.info.contact.empty() && acc.def.info.phone.empty() &&
                             acc.def.info.email.empty()
                         ? 0
                         : cloud_time_from_unix_ms(0) + 1;
      st.logo = acc.def.logo;
      st.logo_time = acc.def.logo.empty() ? 0 : acc.def.logo_time;
      for (const auto& fa : acc.def.apps) {
        App a;
        a.id = fa.id;
        // login() derives a machine's id with the same function, so the app belongs to the machine
        // that logs in with client type 0 and this same finger and name.
        a.server_id = machine_id_for(acc.def.user_id, 0, fa.finger, fa.machine_name);
        a.name = fa.name;
        a.settings = fa.settings;
        a.icon = fa.icon;
        a.cfg_time = cloud_time_from_unix_ms(0) + 1;
        a.icon_time = fa.icon.empty() ? 0 : a.cfg_time;
        st.apps[a.id] = std::move(a);
      }
    }
    for (const auto& [id, a] : acc.state.apps) {
      // Loaded ids push the counter past them, so an app numbered 5001 makes the next new one at
      // least 5002.
      next_app_id_ = std::max(next_app_id_, id + 1);
      times_.raise_to(std::max(a.cfg_time, a.icon_time));
    }
    times_.raise_to(std::max(acc.state.info.time, acc.state.logo_time));
    accounts_.push_back(std::move(acc));
  }
}

void CloudCore::set_endpoints(std::vector<ServerEntry> servers, std::string ts_host,
                              uint16_t ts_port) {
  std::lock_guard<std::mutex> lock(mu_);
  config_.servers = std::move(servers);
  config_.ts_host = std::move(ts_host);
  config_.ts_port = ts_port;
}

// ---- connections -----------------------------------------------------------

void CloudCore::connected(ConnId conn, Role role, int server, const AddressEntry& observed) {
  std::lock_guard<std::mutex> lock(mu_);
  Session s;
  s.role = role;
  s.server = server;
  s.observed = observed;
  // The idle time that tick() measures starts at the connect, so a connection that sends nothing
  // is ended too.
  s.last_rx_ms = clock_.mono_ms();
  sessions_[conn] = s;
}

void CloudCore::disconnected(ConnId conn) {
  std::lock_guard<std::mutex> lock(mu_);
  detach(conn);
  sessions_.erase(conn);
}

// Ends the login but not the connection: the machine stays in machines_ as offline and the session
// can log in again. The comparison of m->conn with conn keeps a machine online if it now belongs
// to another connection.
void CloudCore::detach(ConnId conn) {
  auto it = sessions_.find(conn);
  if (it == sessions_.end()) return;
  Session& s = it->second;
  if (Machine* m = machine(s.machine); m && m->conn == conn) m->conn = 0;
  s.machine = 0;
  s.user_id = 0;
}

void CloudCore::end_session(ConnId conn) {
  // detach() looks the session up, so it has to run before the erase; after it, the machine would
  // keep a connection id that no longer exists.
  detach(conn);
  sessions_.erase(conn);
  out_.closes.push_back(conn);
}

void CloudCore::tick() {
  std::lock_guard<std::mutex> lock(mu_);
  const uint64_t now = clock_.mono_ms();
  // The idle connections are collected first because end_session() erases from sessions_, which
  // would invalidate the iterator of a loop still running over it.
  std::vector<ConnId> idle;
  for (const auto& [conn, s] : sessions_) {
    if (now - s.last_rx_ms > kOfflineAfterMs) idle.push_back(conn);
  }
  for (ConnId c : idle) end_session(c);
  for (auto it = qrs_.begin(); it != qrs_.end();) {
    it = now - it->second.created_ms > kQrLifetimeMs ? qrs_.erase(it) : std::next(it);
  }
}

bool CloudCore::logged_in(ConnId conn) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = sessions_.find(conn);
  return it != sessions_.end() && it->second.machine != 0;
}

Outbox CloudCore::take_outbox() {
  std::lock_guard<std::mutex> lock(mu_);
  Outbox o = std::move(out_);
  // A moved-from Outbox has no guaranteed content, so it is reset explicitly; otherwise old
  // entries might be delivered twice.
  out_ = {};
  return o;
}

void CloudCore::send(ConnId conn, Message m) { out_.sends.push_back({conn, std::move(m)}); }

// ---- dispatch --------------------------------------------------------------

void CloudCore::received(ConnId conn, MsgBytes msg) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = sessions_.find(conn);
  if (it == sessions_.end()) return;
  Session& s = it->second;
  // This is refreshed before the message is parsed or dropped by a silence switch, so a peer that
  // gets no answers is still not timed out by tick() as long as it sends.
  s.last_rx_ms = clock_.mono_ms();
  const auto h = parse_header(msg);
  if (!h) return;
  if (s.role == Role::kDispatcher) {
    if (!dispatcher_silent_) dispatcher_message(conn, s, h->type, msg);
  } else {
    // Key -1 is the switch for all server connections and the other keys are single server
    // indexes. Either one being on drops the message.
    auto silent = server_silent_.find(-1);
    auto mine = server_silent_.find(s.server);
    if ((silent == server_silent_.end() || !silent->second) &&
        (mine == server_silent_.end() || !mine->second)) {
      server_message(conn, s, h->type, msg);
    }
  }
}

void CloudCore::send_cloud_resp(ConnId conn, const Session& s) {
  send(conn,
       build_cloud_resp(ids_of(s), no_servers_ ? std::vector<ServerEntry>{} : config_.servers));
}

void CloudCore::dispatcher_message(ConnId conn, Session& s, uint16_t type, MsgBytes msg) {
  switch (type) {
    case CLD_MSG_CLOUD_REQU:
      if (parse_cloud_requ(msg)) send_cloud_resp(conn, s);
      break;
    case CLD_MSG_GET_QRCODE_REQU:
      // At the limit the request gets no reply. Room returns when tick() removes expired codes or
      // a verified one is used.
      if (auto q = parse_get_qrcode_requ(msg); q && qrs_.size() < kMaxPendingQr) {
        const uint32_t id = random_u32_nonzero();
        Qr qr;
        qr.code = random_code();
        qr.created_ms = clock_.mono_ms();
        qrs_[id] = qr;
        send(conn, build_get_qrcode_resp(ids_of(s), id, q->not_logged_in, qr.code));
      }
      break;
    case CLD_MSG_QRCODE_ISVERIFIED_REQU:
      if (auto q = parse_qrcode_isverified_requ(msg)) {
        auto it = qrs_.find(q->qr_id);
        // The reply carries 0 for an unknown id or a wrong code, 1 for a code not yet verified or
        // verified by a disabled account, and 2 with the login texts once it can be used.
        const bool known = it != qrs_.end() && same_text(it->second.code, q->code);
        Account* acc =
            known && it->second.verified_by ? account_by_id(it->second.verified_by) : nullptr;
        if (acc && !acc->def.disabled) {
          // The library continues with a password login, so it needs both texts.
          send(conn, build_qrcode_isverified_resp(
                         ids_of(s), 2, take_login_name(*acc, acc->def.name), acc->def.password));
          // Erasing the entry makes the code good for one login; asking again with it then gets
          // result 0.
          qrs_.erase(it);
          send_cloud_resp(conn, s);
        } else {
          send(conn, build_qrcode_isverified_resp(ids_of(s), known ? 1 : 0, {}, {}));
        }
      }
      break;
    case CLD_MSG_VERIFY_QRCODE_REQU:
      if (auto q = parse_verify_qrcode_requ(msg); q && q->flag1 == 0 && q->flag2 == 0) {
        // This step just hands out the server list. The one-time code is matched and used up in
        // server_message().
        send_cloud_resp(conn, s);
      }
      break;
    case CLD_MSG_HEARTBEAT_REQU:
      send(conn, build_header_only(CLD_MSG_HEARTBEAT_RESP, ids_of(s)));
      break;
    default:
      break;
  }
}

void CloudCore::server_message(ConnId conn, Session& s, uint16_t type, MsgBytes msg) {
  if (type == CLD_MSG_LOGIN_REQU) {
    auto q = parse_login_requ(msg);
    if (!q) return;
    Account* acc = account_by_name(q->user);
    // An unknown name and a wrong password give the same error, and the disabled state is reported
    // after the password has matched.
    if (!acc || !same_text(acc->def.password, q->password)) {
      send(conn, build_error_resp(ids_of(s), kErrWrongPassword));
    } else if (acc->def.disabled) {
      send(conn, build_error_resp(ids_of(s), kErrAccountDisabled));
    } else {
      login(conn, s, *acc, q->client_type, q->finger, q->name, false);
    }
    return;
  }
  if (type == CLD_MSG_VERIFY_QRCODE_REQU) {
    auto q = parse_verify_qrcode_requ(msg);
    if (!q) return;
    if (q->flag1 == 0 && q->flag2 == 0) {
      // Code login: the one-time code is consumed by the login that succeeds.
      for (auto& acc : accounts_) {
        for (const auto& c : acc.def.codes) {
          // A used code does not end the search, since another account may list the same id and
          // text.
          if (c.id != q->qr_id || !same_text(c.code, q->code) || acc.state.used_codes.count(c.id)) {
            continue;
          }
          if (acc.def.disabled) {
            send(conn, build_error_resp(ids_of(s), kErrAccountDisabled));
            return;
          }
          // The code is marked and saved before the login, so a restart that loads the stored
          // state still refuses it.
          acc.state.used_codes.insert(c.id);
          save(acc);
          login(conn, s, acc, q->client_type, q->finger, q->name, true);
          return;
        }
      }
      send(conn, build_error_resp(ids_of(s), kErrBadCode));
      return;
    }
    uint8_t result = 0;
    // Here a logged-in machine approves a QR code shown elsewhere. Result 1 needs a matching code
    // that nobody has approved yet, so a second approval gets 0 and the first account keeps it.
    if (q->flag1 == 1 && s.machine) {
      auto it = qrs_.find(q->qr_id);
      if (it != qrs_.end() && same_text(it->second.code, q->code) && !it->second.verified_by) {
        it->second.verified_by = s.user_id;
        result = 1;
      }
    }
    send(conn, build_verify_qrcode_resp(ids_of(s), result));
    return;
  }
  if (type == CLD_MSG_HEARTBEAT_REQU) {
    // A heartbeat is answered without a login too, but its system info is stored just for a
    // machine that still belongs to this connection.
    if (Machine* me = machine(s.machine); me && me->conn == conn) {
      if (auto v = parse_heartbeat_requ(msg)) me->system_info = *v;
    }
    send(conn, build_header_only(CLD_MSG_HEARTBEAT_RESP, ids_of(s)));
    return;
  }
  if (type == CLD_MSG_GET_QRCODE_REQU) {
    dispatcher_message(conn, s, type, msg);
    return;
  }
  Machine* me = machine(s.machine);
  Account* acc = account_by_id(s.user_id);
  // The link must hold in both directions: the session names the machine, and the machine names
  // this connection.
  if (!me || me->conn != conn || !acc) {
    // Only requests that make sense before a login are answered without one.
    if (parse_header(msg) && type < CLD_MSG_SPEED_TEST_REQU &&
        type != CLD_MSG_POST_ACCOUNT_CFG_REQU) {
      send(conn, build_error_resp(ids_of(s), kErrNotLoggedIn));
    }
    return;
  }
  logged_in_message(conn, s, *acc, *me, type, msg);
}

// Binds the connection to the machine identified by account, client type, finger and name,
// creating the record at its first login. The caller must already have checked the password or
// code.
void CloudCore::login(ConnId conn, Session& s, Account& acc, uint16_t client_type,
                      const std::string& finger, const std::string& name, bool with_credentials) {
  // A second login over the same connection first releases the earlier machine; otherwise two
  // machines would claim one connection.
  detach(conn);
  uint64_t id = machine_id_for(acc.def.user_id, client_type, finger, name);
  // An id taken by another identity (a hash collision) moves on to the next free one.
  for (;;) {
    auto it = machines_.find(id);
    if (it == machines_.end()) break;
    const Machine& m = it->second;
    if (m.user_id == acc.def.user_id && m.client_type == client_type && m.finger == finger &&
        m.name == name) {
      break;
    }
    // The step moves through the low 63 bits and keeps the top bit: 0x8000000000000005 becomes
    // 0x8000000000000006, and all ones wraps to 0x8000000000000000.
    id = ((id + 1) & 0x7FFFFFFFFFFFFFFFull) | (id & 0x8000000000000000ull);
  }
  Machine& m = machines_[id];
  // The machine is online elsewhere, so the older connection loses its login. Its error is queued
  // before detach() clears the ids in that session.
  if (m.online() && m.conn != conn) {
    const ConnId old = m.conn;
    auto os = sessions_.find(old);
    if (os != sessions_.end())
      send(old, build_error_resp(ids_of(os->second), kErrLoggedInElsewhere));
    detach(old);
  }
  m.id = id;
  m.user_id = acc.def.user_id;
  m.client_type = client_type;
  m.finger = finger;
  m.name = name;
  m.conn = conn;
  m.observed = s.observed;
  // Addresses posted during an earlier login are dropped, while the replaced and withheld settings
  // are left alone and so outlast a new login.
  m.posted.clear();
  s.machine = id;
  s.user_id = acc.def.user_id;
  // Someone logging in by code has sent no name or password, so the reply supplies the account's.
  // After a password login both are empty, unless set_next_login_name() has left a name to be
  // used.
  send(conn, build_login_resp({s.user_id, id}, acc.state.info,
                              take_login_name(acc, with_credentials ? acc.def.name : std::string()),
                              with_credentials ? acc.def.password : std::string()));
}

void CloudCore::logged_in_message(ConnId conn, Session& s, Account& acc, Machine& me, uint16_t type,
                                  MsgBytes msg) {
  const HeaderIds to = ids_of(s);
  AccountState& st = acc.state;
  switch (type) {
    case CLD_MSG_POST_IPPORT_REQU:
      if (auto q = parse_post_ipport_requ(msg)) {
        // A post replaces the earlier list. Invalid addresses and those beyond the first 32 are
        // left out, and the request is still confirmed.
        me.posted.clear();
        for (auto& a : q->addresses) {
          if (me.posted.size() < kMaxPostedAddresses && valid_ipv4(a.ip)) me.posted.push_back(a);
        }
        send(conn, build_header_only(CLD_MSG_POST_IPPORT_RESP, to));
      }
      break;
    case CLD_MSG_SERVER_ID_REQU: {
      std::vector<uint64_t> ids;
      for (const auto& [id, m] : machines_) {
        if (m.user_id == s.user_id && m.server_side() && m.online() && id != me.id)
          ids.push_back(id);
      }
      send(conn, build_server_id_resp(to, ids));
      break;
    }
    case CLD_MSG_REMOTE_IPPORT_REQU:
      if (auto q = parse_remote_ipport_requ(msg)) {
        Machine* t = machine(q->machine_id);
        // One error covers an unknown, foreign or offline machine and the asker's own, so the
        // reply does not tell these cases apart.
        if (!t || t->user_id != s.user_id || !t->online() || t->id == me.id) {
          send(conn, build_error_resp(to, kErrNoSuchMachine));
          break;
        }
        send(conn, build_remote_ipport_resp(to, t->finger, t->name, t->id, candidates(*t)));
        // Tell the other side at the same time, so both rendezvous attempts start together.
        send(t->conn, build_remote_ipport_resp({t->user_id, t->id}, me.finger, me.name, me.id,
                                               candidates(me)));
      }
      break;
    case CLD_MSG_CHECK_VERSION_REQU:
      send(conn, build_check_version_resp(to, config_.version, config_.version_text));
      break;
    case CLD_MSG_CHECK_SETTING_REQU:
      send(conn, build_check_setting_resp(to, st.logo_time, st.info.time));
      break;
    case CLD_MSG_UPLOAD_LOGO_REQU:
      if (auto file = parse_upload_logo_requ(msg)) {
        if (file->size() > kMaxLogo) {
          send(conn, build_error_resp(to, kErrNotPermitted));
          break;
        }
        st.logo = std::move(*file);
        // The time is set before save(), so the stored logo and its time belong together.
        st.logo_time = next_time();
        save(acc);
        send(conn, build_upload_logo_resp(to, st.logo_time));
      }
      break;
    case CLD_MSG_DOWNLOAD_LOGO_REQU:
      send(conn, build_download_logo_resp(to, st.logo_time, st.logo));
      break;
    case CLD_MSG_UPLOAD_USER_REQU:
      if (auto info = parse_upload_user_requ(msg)) {
        st.info = std::move(*info);
        // Whatever time the upload carried is overwritten, so the times in use come from this
        // service's clock.
        st.info.time = next_time();
        save(acc);
        send(conn, build_upload_user_resp(to, st.info.time));
      }
      break;
    case CLD_MSG_DOWNLOAD_USER_REQU:
      send(conn, build_download_user_resp(to, st.info));
      break;
    case CLD_MSG_CHECK_APPLIST_REQU: {
      // A server-side machine gets the applications it publishes; a client gets the account's.
      std::vector<AppListEntry> list;
      for (const auto& [id, a] : st.apps) {
        if (me.server_side() && a.server_id != me.id) continue;
        list.push_back({id, a.server_id, a.name, a.cfg_time, a.icon_time});
      }
      send(conn, build_check_applist_resp(to, list));
      break;
    }
    case CLD_MSG_UPLOAD_APP_REQU:
      upload_app(conn, s, acc, me, msg);
      break;
    case CLD_MSG_DOWNLOAD_APPLIST_REQU:
      if (auto ids = parse_download_applist_requ(msg)) {
        std::vector<AppDownload> list;
        size_t bytes = 0;
        for (uint64_t id : *ids) {
          auto it = st.apps.find(id);
          if (it == st.apps.end()) continue;
          // The list ends at the first app that would take the settings past 8 MiB: of three with
          // 3 MiB each, two fit (6) and the third (9) stops the loop. Unknown ids are skipped and
          // do not stop it.
          if (bytes + it->second.settings.size() > kMaxDownloadBytes) break;
          bytes += it->second.settings.size();
          list.push_back({id, it->second.name, it->second.cfg_time, it->second.settings});
        }
        send(conn, build_download_applist_resp(to, list));
      }
      break;
    case CLD_MSG_UPLOAD_APPICON_REQU:
      if (auto q = parse_upload_appicon_requ(msg)) {
        auto it = st.apps.find(q->app_id);
        // An icon can be changed just by the machine that publishes the app, even within the same
        // account.
        if (it == st.apps.end() || it->second.server_id != me.id || q->file.size() > kMaxAppFile) {
          send(conn, build_error_resp(to, kErrNotPermitted));
          break;
        }
        it->second.icon = std::move(q->file);
        it->second.icon_time = next_time();
        save(acc);
        send(conn, build_upload_appicon_resp(to, q->app_id, it->second.icon_time));
      }
      break;
    case CLD_MSG_DOWNLOAD_APPICON_REQU:
      if (auto id = parse_download_appicon_requ(msg)) {
        auto it = st.apps.find(*id);
        if (it == st.apps.end()) {
          send(conn, build_error_resp(to, kErrNotPermitted));
          break;
        }
        send(conn, build_download_appicon_resp(to, *id, it->second.icon_time, it->second.icon));
      }
      break;
    case CLD_MSG_REALAPP_BY_APP_REQU:
      realapp(conn, s, acc, msg);
      break;
    case CLD_MSG_POST_ACCOUNT_CFG_REQU:
      if (auto cfg = parse_post_account_cfg_requ(msg)) me.account_config = *cfg;
      break;
    case CLD_MSG_TRANS_SERVER_REQU:
      if (parse_trans_server_requ(msg)) {
        send(conn, build_trans_server_resp(to, config_.ts_host, config_.ts_port));
      }
      break;
    case CLD_MSG_USER_LOG_REQU:
      user_log(acc, me, msg);
      break;
    case CLD_MSG_LOGOFF_REQU:
      // The reply uses ids copied before detach() clears them. The connection stays open and can
      // carry a new login.
      send(conn, build_header_only(CLD_MSG_LOGOFF_RESP, to));
      detach(conn);
      break;
    case CLD_MSG_RDP_DATA:
    case CLD_MSG_RDP_DATA_ACK:
    case CLD_MSG_RDP_CONN_REQU:
    case CLD_MSG_RDP_CONN_RESP:
    case CLD_MSG_RDP_DISCONN_REQU:
    case CLD_MSG_RDP_DISCONN_RESP:
      forward_tunnel(s, msg);
      break;
    default:
      break;
  }
}

// Creates (kind 0), changes (1) or deletes (2) an application of the sending machine. The size and
// server-side checks come first and apply to all three kinds.
void CloudCore::upload_app(ConnId conn, Session& s, Account& acc, Machine& me, MsgBytes msg) {
  auto q = parse_upload_app_requ(msg);
  if (!q) return;
  const HeaderIds to = ids_of(s);
  auto& apps = acc.state.apps;
  auto it = apps.find(q->app_id);
  const bool mine = it != apps.end() && it->second.server_id == me.id;
  if (!me.server_side() || q->file.size() > kMaxAppFile) {
    send(conn, build_error_resp(to, kErrNotPermitted));
    return;
  }
  switch (q->kind) {
    case 0: {
      if (apps.size() >= kMaxAppsPerAccount || q->name.empty()) {
        send(conn, build_error_resp(to, kErrNotPermitted));
        return;
      }
      App a;
      // The counter only goes up, so the id of a deleted app is not handed out again while the
      // service runs.
      a.id = next_app_id_++;
      a.server_id = me.id;
      a.name = q->name;
      a.settings = std::move(q->file);
      a.cfg_time = next_time();
      // Id and time are copied out because a is moved into the map before the reply is built.
      const uint64_t id = a.id;
      const double t = a.cfg_time;
      apps[id] = std::move(a);
      save(acc);
      save_global();
      send(conn, build_upload_app_resp(to, 0, q->app_id, id, t));
      return;
    }
    case 1:
      if (!mine) {
        send(conn, build_error_resp(to, kErrNotPermitted));
        return;
      }
      // An empty name keeps the old one, whereas the settings are replaced even by an empty file.
      if (!q->name.empty()) it->second.name = q->name;
      it->second.settings = std::move(q->file);
      it->second.cfg_time = next_time();
      save(acc);
      send(conn, build_upload_app_resp(to, 1, 0, q->app_id, it->second.cfg_time));
      return;
    case 2:
      if (it != apps.end() && !mine) {
        send(conn, build_error_resp(to, kErrNotPermitted));
        return;
      }
      if (it != apps.end()) apps.erase(it);
      save(acc);
      // Deleting an unknown id still succeeds, so the library drops its own record.
      send(conn, build_upload_app_resp(to, 2, 0, q->app_id, next_time()));
      return;
    default:
      send(conn, build_error_resp(to, kErrNotPermitted));
  }
}

// Finds an application that can be started now. If the asked one's machine is offline, the first
// app of the same name, ignoring case, on an online machine stands in: asking for 5001 "Notepad"
// may return 5002 "NOTEPAD". An unknown id gets the no-serving-machine error.
void CloudCore::realapp(ConnId conn, Session& s, Account& acc, MsgBytes msg) {
  auto asked = parse_realapp_by_app_requ(msg);
  if (!asked) return;
  const auto& apps = acc.state.apps;
  auto it = apps.find(*asked);
  const App* real = nullptr;
  auto serving = [&](const App& a) {
    const Machine* m = machine(a.server_id);
    return m && m->online() && m->user_id == acc.def.user_id;
  };
  if (it != apps.end()) {
    if (serving(it->second)) {
      real = &it->second;
    } else {
      for (const auto& [id, a] : apps) {
        if (same_name_ci(a.name, it->second.name) && serving(a)) {
          real = &a;
          break;
        }
      }
    }
  }
  if (!real) {
    send(conn, build_error_resp(ids_of(s), kErrNoServingMachine));
    return;
  }
  // The machine lookup cannot return null here: real is set after serving() has found that
  // machine, and mu_ is held throughout.
  send(conn, build_realapp_by_app_resp(ids_of(s), *asked, real->id, real->server_id,
                                       machine(real->server_id)->account_config));
}

// Passes a tunnel message on unchanged, header included, to the machine it names. What fails a
// check is dropped without a reply to the sender.
void CloudCore::forward_tunnel(const Session& s, MsgBytes msg) {
  auto dest = tunnel_destination(msg);
  auto h = parse_header(msg);
  if (!dest || !h) return;
  // Set-up and tear-down messages name their sender in the header, and the
  // receiver acts on it: it must be the connection's own machine.
  if (h->type != CLD_MSG_RDP_DATA && h->type != CLD_MSG_RDP_DATA_ACK &&
      h->machine_id != s.machine) {
    return;
  }
  Machine* t = machine(*dest);
  // The target must be online, belong to the same user and differ from the sender, so tunnels stay
  // within one account.
  if (!t || !t->online() || t->user_id != s.user_id || t->id == s.machine) return;
  send(t->conn, Message(msg.begin(), msg.end()));
}

void CloudCore::user_log(const Account& acc, const Machine& me, MsgBytes msg) {
  auto q = parse_user_log_requ(msg);
  if (!q) return;
  char head[200];
  // snprintf cuts the head at the buffer's size. The data sent by the peer is added separately,
  // through printable().
  std::snprintf(head, sizeof head,
                "%.6f user=%s machine=0x%llx kind=%u client=%u code=%u v1=%u v2=%u data=",
                times_.last(), acc.def.name.c_str(), static_cast<unsigned long long>(me.id),
                q->kind, q->client_type, q->code, q->value1, q->value2);
  const std::string line = head + printable(q->data);
  if (store_) {
    store_->append_user_log(line);
  } else {
    std::fprintf(stderr, "user-log %s\n", line.c_str());
  }
}

// ---- helpers ---------------------------------------------------------------

std::vector<AddressEntry> CloudCore::candidates(const Machine& m) const {
  if (m.withheld) return {};
  if (m.replaced) return *m.replaced;
  std::vector<AddressEntry> out;
  if (!m.observed.ip.empty()) out.push_back(m.observed);
  for (const auto& a : m.posted) {
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  return out;
}

// The pointer leads into accounts_, which is filled in the constructor and not resized by the
// methods here; adding accounts later would invalidate pointers still in use.
Account* CloudCore::account_by_id(uint32_t user_id) {
  for (auto& a : accounts_) {
    if (a.def.user_id == user_id) return &a;
  }
  return nullptr;
}

Account* CloudCore::account_by_name(const std::string& name) {
  for (auto& a : accounts_) {
    if (a.def.name == name) return &a;
  }
  return nullptr;
}

Machine* CloudCore::machine(uint64_t id) {
  // Id 0 means no machine; it is what detach() leaves in a session.
  if (!id) return nullptr;
  auto it = machines_.find(id);
  return it == machines_.end() ? nullptr : &it->second;
}

double CloudCore::next_time() {
  const double t = times_.next(clock_.unix_ms());
  // The time handed out is saved at once, so the constructor can raise times_ to it after a
  // restart.
  save_global();
  return t;
}

void CloudCore::save(const Account& acc) {
  if (store_ && !store_->save_account(acc.def.user_id, acc.state)) {
    // A failed save is reported and the request goes on with the state in memory.
    std::fprintf(stderr, "zelkora-cloud: cannot save the state of %s\n", acc.def.name.c_str());
  }
}

void CloudCore::save_global() {
  if (store_) store_->save_global({next_app_id_, times_.last()});
}

uint32_t CloudCore::random_u32_nonzero() {
  for (;;) {
    const uint32_t v = static_cast<uint32_t>(clock_.random());
    // Zero and ids in use are drawn again. The retries stay rare because at most 1024 codes are
    // pending.
    if (v && !qrs_.count(v)) return v;
  }
}

std::string CloudCore::random_code() {
  static constexpr char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::string code;
  while (code.size() < kQrCodeSize) {
    uint64_t r = clock_.random();
    // One 64-bit draw serves 12 characters, using 60 bits; a fresh one is drawn when more are
    // needed.
    for (int i = 0; i < 12 && code.size() < kQrCodeSize; ++i, r >>= 5) code += kAlphabet[r & 31];
  }
  return code;
}

// ---- control ---------------------------------------------------------------

void CloudCore::set_silent(Role role, int server, bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  if (role == Role::kDispatcher) {
    dispatcher_silent_ = on;
  } else if (server < 0) {
    // A setting for all servers first forgets the single ones, so switching silence off with a
    // negative index also frees a server silenced on its own.
    server_silent_.clear();
    server_silent_[-1] = on;
  } else {
    server_silent_[server] = on;
  }
}

void CloudCore::set_no_servers(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  no_servers_ = on;
}

// Sets a name to send in place of the normal one in the account's next login reply; no value
// cancels it. Returns false for an unknown account.
bool CloudCore::set_next_login_name(const std::string& user, std::optional<std::string> name) {
  std::lock_guard<std::mutex> lock(mu_);
  Account* acc = account_by_name(user);
  if (!acc) return false;
  if (name) {
    next_login_name_[acc->def.user_id] = *name;
  } else {
    next_login_name_.erase(acc->def.user_id);
  }
  return true;
}

std::string CloudCore::take_login_name(const Account& acc, const std::string& normal) {
  auto it = next_login_name_.find(acc.def.user_id);
  if (it == next_login_name_.end()) return normal;
  std::string name = std::move(it->second);
  // The name is removed as it is taken, so later logins get the normal one again.
  next_login_name_.erase(it);
  return name;
}

size_t CloudCore::server_count() {
  std::lock_guard<std::mutex> lock(mu_);
  return config_.servers.size();
}

std::vector<MachineView> CloudCore::machines() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<MachineView> out;
  for (const auto& [id, m] : machines_) {
    const Account* a = account_by_id(m.user_id);
    out.push_back(
        {id, a ? a->def.name : "", m.client_type, m.online(), m.finger, m.name, candidates(m)});
  }
  return out;
}

bool CloudCore::close_machine(uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  Machine* m = machine(id);
  if (!m || !m->online()) return false;
  // The session ends without an error message to the peer. The machine's record remains, marked
  // offline.
  end_session(m->conn);
  return true;
}

// Passing no value brings back the real addresses, while an empty list makes the replies carry
// none.
bool CloudCore::replace_candidates(uint64_t id, std::optional<std::vector<AddressEntry>> list) {
  std::lock_guard<std::mutex> lock(mu_);
  Machine* m = machine(id);
  if (!m) return false;
  m->replaced = std::move(list);
  return true;
}

bool CloudCore::withhold_candidates(uint64_t id, bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  Machine* m = machine(id);
  if (!m) return false;
  m->withheld = on;
  return true;
}

bool CloudCore::send_error(uint64_t id, uint32_t code, std::optional<uint32_t> user_field,
                           std::optional<uint64_t> machine_field) {
  std::lock_guard<std::mutex> lock(mu_);
  Machine* m = machine(id);
  if (!m || !m->online()) return false;
  send(m->conn,
       build_error_resp({user_field.value_or(m->user_id), machine_field.value_or(m->id)}, code));
  // These three codes tell the peer that its login is over, so the session is detached as it is
  // where the service sends them itself. The error is queued first, while m->conn is still set.
  if (code == kErrLoggedInElsewhere || code == kErrAccountDisabled || code == kErrMachineRemoved) {
    detach(m->conn);
  }
  return true;
}

// Forgets the machine and its address settings, but leaves the connection open without a login. A
// later login creates a fresh record.
bool CloudCore::drop_machine(uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  Machine* m = machine(id);
  if (!m) return false;
  if (m->online()) {
    send(m->conn, build_error_resp({m->user_id, m->id}, kErrMachineRemoved));
    detach(m->conn);
  }
  machines_.erase(id);
  return true;
}

bool CloudCore::set_disabled(const std::string& user, bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  Account* acc = account_by_name(user);
  if (!acc) return false;
  // The flag is changed in memory and is not part of the saved state, so after a restart the
  // accounts file decides again.
  acc->def.disabled = on;
  if (on) {
    for (auto& [id, m] : machines_) {
      if (m.user_id != acc->def.user_id || !m.online()) continue;
      send(m.conn, build_error_resp({m.user_id, m.id}, kErrAccountDisabled));
      // detach() clears m.conn but erases nothing from machines_, so the loop may go on.
      detach(m.conn);
    }
  }
  return true;
}

// Approves a code by its id alone, without the code text, and replaces an earlier approval. The
// message path in server_message() requires both the text and a code not yet approved.
bool CloudCore::verify_qr(uint32_t qr_id, const std::string& user) {
  std::lock_guard<std::mutex> lock(mu_);
  Account* acc = account_by_name(user);
  auto it = qrs_.find(qr_id);
  if (!acc || it == qrs_.end()) return false;
  it->second.verified_by = acc->def.user_id;
  return true;
}

std::vector<uint32_t> CloudCore::pending_qr_ids() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<uint32_t> out;
  for (const auto& [id, q] : qrs_) {
    if (!q.verified_by) out.push_back(id);
  }
  return out;
}

bool CloudCore::machine_online(uint32_t user_id, uint64_t machine_id, uint16_t client_type) {
  std::lock_guard<std::mutex> lock(mu_);
  const Machine* m = machine(machine_id);
  // An id alone is not enough: user and client type have to match the record as well.
  return m && m->online() && m->user_id == user_id && m->client_type == client_type;
}

}  // namespace zc::devcloud
