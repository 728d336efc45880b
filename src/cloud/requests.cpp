// The exports' other flows: logoff, the address list, QR codes, the user log
// and the queries of the store and the machine table.
#include <algorithm>
#include <cstring>
#include <vector>

#include "cloud/cloud_client.h"
#include "log/debug_log.h"
#include "platform/thread.h"
#include "protocol/msg_machines.h"
#include "protocol/msg_qrcode.h"
#include "protocol/msg_session.h"
#include "protocol/msg_types.h"
#include "protocol/msg_userlog.h"
#include "store/app_query.h"
#include "store/user_base_info.h"
#include "transport/port_timer.h"

namespace zc::cloud {

namespace {
// Microseconds on the CPortTimer clock, while kStepMs is in milliseconds: the log-off wait lasts
// up to 3 s in steps of 0.1 s.
constexpr uint64_t kLogoffWaitUs = 3'000'000;
constexpr uint32_t kStepMs = 100;
// At 100 ms each, 101 sleeps give a QR answer about 10.1 s to arrive.
constexpr int kQrAnswerSleeps = 101;
constexpr int kResultNotLoggedIn = 2;
constexpr int kResultTooSmall = 122;
}  // namespace

void CCloudClient::erase_session_state() {
  m_store_worker->reset_store();
  m_upload_posted.store(false);  // a waiting upload pass went with the queue
  m_machines->erase_all();
}

void CCloudClient::logoff_cloud() {
  // The tunnels end before the cloud hears of the log-off.
  if (m_tunnels) m_tunnels->logoff();
  m_tunnel_ctx.forget_carriers();
  // After the tunnels' last messages, which may still take the relay.
  m_relay.close_trans();
  const uint64_t start = transport::CPortTimer::now_us();
  send_cloud(protocol::build_header_only(protocol::CLD_MSG_LOGOFF_REQU, ids()));
  while (logged_in() && !m_quit.load() && transport::CPortTimer::now_us() - start < kLogoffWaitUs)
    platform::sleep_ms(kStepMs);
  stop_port_mapping();
  erase_session_state();
  m_status.store(0);
  const UDTSOCKET s = m_cloud_socket.exchange(-1);
  if (s != -1) transport::udt_close(s);
}

int CCloudClient::post_my_ip_list(const char (*addresses)[16], int count) {
  if (!logged_in()) return kResultNotLoggedIn;
  const uint16_t n = static_cast<uint16_t>(count & 0xFFFF);
  if (n && !addresses) return 0;
  m_machines->erase_unconnected();
  {
    std::lock_guard<std::mutex> lock(m_post_lock);
    m_host_addresses.resize(n);
    for (uint16_t i = 0; i < n; ++i) std::memcpy(m_host_addresses[i].data(), addresses[i], 16);
    m_host_posted = true;
  }
  send_address_list(nullptr);
  return 0;
}

// Returns 0 with the code, -1 when the connection fails or is lost or the session quits, -2 while
// another request runs, and -3 on timeout. Without a login it opens a dispatcher connection for
// this request.
int CCloudClient::request_qrcode(uint32_t* qr_id, char code[40]) {
  uint8_t expected = 0;
  if (!m_qr.busy.compare_exchange_strong(expected, 1)) return -2;
  const bool temporary = !logged_in();
  if (temporary) {
    m_stop_login.store(0);
    // Clears an abort left from an earlier connect, but keeps the flag set when the session is
    // already quitting.
    m_abort_connect.store(m_quit.load());
    if (!connect_dispatcher()) {
      m_qr.busy.store(0);
      return -1;
    }
  }
  // A -1 left by an earlier lost connection would end the wait loop on its first turn.
  if (m_status.load() < 0) m_status.store(0);
  // The old answer is cleared before the request goes out; clearing it afterwards could wipe a new
  // answer the receive thread had already stored.
  m_qr.answered.store(0);
  m_qr.qr_id = 0;
  m_qr.code.fill(0);
  m_qr.request_time = transport::CPortTimer::now_us();
  m_qr.request_flag = logged_in() ? 0 : 1;
  send_cloud(protocol::build_get_qrcode_requ(ids(), m_client_type, m_qr.request_flag));
  int result = -1;
  for (int sleeps = 0; !m_quit.load();) {
    if (m_status.load() == -1) break;
    if (m_qr.answered.load()) {
      if (qr_id) *qr_id = m_qr.qr_id;
      // Copies the whole array and adds no terminator, so the caller's buffer must hold all of it.
      if (code) std::memcpy(code, m_qr.code.data(), m_qr.code.size());
      result = 0;
      break;
    }
    platform::sleep_ms(kStepMs);
    if (++sleeps >= kQrAnswerSleeps) {
      result = -3;
      break;
    }
  }
  m_qr.busy.store(0);
  // A temporary dispatcher connection is never left behind.
  if (temporary && !logged_in()) {
    const UDTSOCKET s = m_cloud_socket.exchange(-1);
    if (s != -1) transport::udt_close(s);
    if (m_status.load() > 0) m_status.store(0);
  }
  return result;
}

void CCloudClient::verify_qrcode(uint32_t qr_id, const char* code, uint8_t flag,
                                 zc_verify_func callback) {
  // Stored before the send, since the answer may reach the receive thread before send_cloud
  // returns. There is one slot: a second call replaces the callback even for an answer still on
  // its way.
  m_verify_callback.store(callback);
  const LoginTexts t = login_texts();
  protocol::VerifyQrcodeRequ req;
  req.client_type = m_client_type;
  req.login_extra[0] = t.login_extra[0];
  req.login_extra[1] = t.login_extra[1];
  req.qr_id = qr_id;
  req.flag1 = 1;
  req.flag2 = flag;
  // strnlen stops at kQrCodeWidth, so a code that fills the field needs no terminator. A null code
  // becomes empty text.
  req.code = code ? std::string_view(code, strnlen(code, protocol::kQrCodeWidth)) : "";
  req.finger = t.finger;
  req.name = t.name;
  send_cloud(protocol::build_verify_qrcode_requ(ids(), req));
}

void CCloudClient::report_user_log(uint16_t kind, uint16_t code, uint32_t v1, uint32_t v2,
                                   const void* data, uint16_t length) {
  protocol::UserLog log;
  log.kind = kind;
  log.client_type = m_client_type;
  log.code = code;
  log.value1 = v1;
  log.value2 = v2;
  if (data && length) log.data = {static_cast<const uint8_t*>(data), length};
  send_cloud(protocol::build_user_log_requ(ids(), log));
}

int CCloudClient::request_user_base_info(int* size, UserBaseInfo* buffer) {
  if (!logged_in()) return kResultNotLoggedIn;
  if (!size) return kResultTooSmall;
  return store::fill_user_base_info(store::user_base_texts(*m_user_config), size, buffer);
}

int CCloudClient::request_app_info(uint16_t* count, AppInfoEntry* entries) {
  if (!count) return kResultTooSmall;
  std::vector<uint64_t> online;
  for (const auto& m : m_machines->snapshot()) online.push_back(m.machine_id);
  return store::request_app_info(*m_user_config, online, !server_side(), count, entries);
}

int CCloudClient::get_same_app(uint64_t app_id, SameAppEntry* entries, int* count) {
  if (!count) return kResultTooSmall;
  return store::get_same_app(*m_user_config, app_id, entries, count);
}

int CCloudClient::request_remote_machine_info(uint16_t* count, MachineSummary* machines) {
  if (!count) return kResultTooSmall;
  const std::vector<peers::MachineSnapshot> records = m_machines->snapshot();
  // The snapshot is a copy, so this check and the loop below see the same records. With room for 4
  // and 6 records, *count becomes 6 and the result is 122.
  if (records.size() > *count) {
    *count = static_cast<uint16_t>(std::min<size_t>(records.size(), 0xFFFF));
    return kResultTooSmall;
  }
  if (!machines && !records.empty()) return kResultTooSmall;
  for (size_t i = 0; i < records.size(); ++i) {
    MachineSummary& out = machines[i];
    std::memset(&out, 0, sizeof out);
    out.machine_id = records[i].machine_id;
    out.link_state = records[i].state;
    out.connected = records[i].connected ? 1 : 0;
    std::memcpy(out.name, records[i].name, sizeof out.name);
    out.name[sizeof out.name - 1] = '\0';
  }
  return 0;
}

void CCloudClient::set_system_info(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  std::lock_guard<std::mutex> lock(m_info_lock);
  // The watcher copies m_system_info under the same lock, so a heartbeat cannot pick up a
  // half-written set.
  m_system_info = protocol::heartbeat_order(a, b, c, d);
}

void CCloudClient::request_version(uint16_t version[4], char* text) {
  std::lock_guard<std::mutex> lock(m_info_lock);
  if (version) std::memcpy(version, m_version.data(), sizeof(uint16_t) * 4);
  if (text) {
    // The caller's text buffer must hold 255 bytes: at most 254 are copied, which leaves the last
    // one zero.
    std::memset(text, 0, 255);
    std::memcpy(text, m_version_text.data(), std::min<size_t>(m_version_text.size(), 254));
  }
}

uint8_t CCloudClient::get_account_config(uint64_t machine_id, AccountConfig* out) {
  // Filled locally so that *out stays untouched when the lookup fails. A null out just asks
  // whether a configuration exists.
  AccountConfig cfg{};
  if (!m_machines->get_account_config(machine_id, cfg)) return 0;
  if (out) *out = cfg;
  return 1;
}

}  // namespace zc::cloud
