// The three logins and stop_login: each sends its first request on the
// host's thread and polls what the receive thread's answers change.
#include <cstdlib>
#include <cstring>

#include "cloud/cloud_client.h"
#include "cloud/dispatcher.h"
#include "log/debug_log.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "protocol/msg_qrcode.h"
#include "protocol/msg_session.h"
#include "store/last_user.h"
#include "store/user_dir.h"

namespace zc::cloud {

namespace {

// Both waits sleep in steps of this length, so a sleep count becomes a time: 61 sleeps are 6.1 s
// for the dispatcher and 51 are 5.1 s for the login, while a code login gets 10.1 s and 20.1 s.
constexpr uint32_t kLoginStepMs = 100;
constexpr uint32_t kQrStepMs = 50;
constexpr int kPasswordDispatcherSleeps = 61;
constexpr int kPasswordLoginSleeps = 51;
constexpr int kCodeDispatcherSleeps = 101;
constexpr int kCodeLoginSleeps = 201;
constexpr int kQrRepeatEvery = 10;
constexpr size_t kMaxUser = 32;
constexpr size_t kMaxPassword = 32;
constexpr size_t kMaxFinger = 9;
constexpr size_t kMaxName = 50;
constexpr size_t kMaxCode = 40;

// A null text counts as length 0, so it passes the limits in login_cloud and is stored as an empty
// string by text().
size_t text_length(const char* s) { return s ? std::strlen(s) : 0; }
std::string text(const char* s) { return s ? std::string(s) : std::string(); }

}  // namespace

// Hands out a copy, so a request can be built and sent without holding the text lock.
CCloudClient::LoginTexts CCloudClient::login_texts() const {
  std::lock_guard<std::mutex> lock(m_text_lock);
  return m_texts;
}

// Returns 1 once logged in and 0 for a refusal, a failure or a stop. Modes 1 and 2 reuse the first
// two texts: user holds a decimal id and password holds the code, hence the limit of 40 instead of
// 32.
uint8_t CCloudClient::login_cloud(const char* user, const char* password, const char* finger,
                                  const char* name, uint16_t mode, uint8_t remember,
                                  const uint32_t login_extra[2]) {
  if (text_length(finger) > kMaxFinger || text_length(name) > kMaxName) return 0;
  // The name becomes a directory of the data directory: refused before anything changes.
  if (mode == 0 && !store::is_plain_user_name(text(user))) return 0;
  // Stored before the login starts because login_by_password reads it to decide whether the
  // password is saved.
  m_remember_password.store(remember);
  {
    std::lock_guard<std::mutex> lock(m_text_lock);
    m_texts.login_extra[0] = login_extra ? login_extra[0] : 0;
    m_texts.login_extra[1] = login_extra ? login_extra[1] : 0;
  }
  switch (mode) {
    case 0:
      if (text_length(user) > kMaxUser || text_length(password) > kMaxPassword) return 0;
      return login_by_password(user, password, finger, name) ? 1 : 0;
    case 1:
      if (text_length(password) > kMaxCode) return 0;
      // atoi turns "123" into 123, and a null or non-numeric text into id 0.
      return login_by_code(static_cast<uint32_t>(std::atoi(user ? user : "")), password, finger,
                           name)
                 ? 1
                 : 0;
    case 2:
      if (text_length(password) > kMaxCode) return 0;
      return login_by_qrcode(static_cast<uint32_t>(std::atoi(user ? user : "")), password, finger,
                             name)
                 ? 1
                 : 0;
    default:
      return 0;
  }
}

bool CCloudClient::connect_dispatcher() {
  const UDTSOCKET old = m_cloud_socket.exchange(-1);
  if (old != -1) transport::udt_close(old);
  const UDTSOCKET s = new_socket();
  m_status.store(1);
  m_last_cloud_rx.store(platform::tick_count_ms());
  const Dispatcher d = dispatcher_from_env();
  if (s == -1 || connect_cloud(s, d.host, d.port) != 0) {
    if (s != -1) transport::udt_close(s);
    m_status.store(-1);
    // A connect that stop_login or finalisation aborted is not the dispatcher's fault.
    if (!stopping()) m_last_error.store(kErrDispatcherUnreachable);
    return false;
  }
  m_cloud_socket.store(s);
  return true;
}

// True means only that no stop was asked for. Running out of sleeps or a status of -1 also gives
// true, and wait_logged_in then decides: it goes on waiting at status 2 and fails at once on -1.
bool CCloudClient::wait_dispatcher(int max_sleeps) {
  for (int i = 0; m_status.load() == 2 && i < max_sleeps; ++i) {
    if (stopping()) return false;
    platform::sleep_ms(kLoginStepMs);
  }
  return !stopping();
}

// Status -1 is failure, kStatusLoggedIn or above is success, and anything between keeps waiting.
// The limit is tested right after each sleep, so 51 allows 51 looks at the status. A timeout
// closes the connection and records an error; a stop returns false without recording one here.
bool CCloudClient::wait_logged_in(int max_sleeps) {
  for (int sleeps = 0;;) {
    const int st = m_status.load();
    if (st == -1) return false;
    if (st >= kStatusLoggedIn) return true;
    platform::sleep_ms(kLoginStepMs);
    if (++sleeps >= max_sleeps) {
      close_cloud();
      m_last_error.store(kErrLoginTimeout);
      return false;
    }
    if (stopping()) return false;
  }
}

bool CCloudClient::login_by_password(const char* user, const char* password, const char* finger,
                                     const char* name) {
  m_stop_login.store(0);
  // Takes the quit flag's value instead of plain 0, so a new login does not cancel the abort of a
  // finalisation already under way.
  m_abort_connect.store(m_quit.load());
  {
    // The texts must be in place before the first request goes out, since send_login_or_code_requ
    // reads them when the answer arrives. code_login selects which request it builds.
    std::lock_guard<std::mutex> lock(m_text_lock);
    m_texts.code_login = false;
    m_texts.user = text(user);
    m_texts.password = text(password);
    m_texts.finger = text(finger);
    m_texts.name = text(name);
  }
  // Client types 0 and 1 leave the saved user alone. For others it is written before connecting,
  // so it stays saved even if the login fails, with an empty password when remembering is off.
  if (m_client_type != 0 && m_client_type != 1)
    store::save_last_user(m_data_dir, text(user),
                          m_remember_password.load() ? text(password) : std::string());
  if (!connect_dispatcher()) return false;
  // Set before sending: an answer may change the status at once, and a later store would overwrite
  // that change. wait_dispatcher also polls for exactly this value.
  m_status.store(2);
  const LoginTexts t = login_texts();
  protocol::LoginIdentity id{
      m_client_type, {t.login_extra[0], t.login_extra[1]}, t.user, t.password};
  send_cloud(protocol::build_cloud_requ(ids(), id));
  if (!wait_dispatcher(kPasswordDispatcherSleeps)) return false;
  return wait_logged_in(kPasswordLoginSleeps);
}

bool CCloudClient::login_by_code(uint32_t code_id, const char* code, const char* finger,
                                 const char* name) {
  m_stop_login.store(0);
  m_abort_connect.store(m_quit.load());
  {
    std::lock_guard<std::mutex> lock(m_text_lock);
    m_texts.code_login = true;
    m_texts.code = text(code);
    // Clears the account of an earlier password login, so a code login does not carry it along.
    m_texts.user.clear();
    m_texts.password.clear();
    m_texts.code_id = code_id;
    m_texts.finger = text(finger);
    m_texts.name = text(name);
  }
  if (!connect_dispatcher()) return false;
  m_status.store(2);
  send_login_or_code_requ();
  if (!wait_dispatcher(kCodeDispatcherSleeps)) return false;
  return wait_logged_in(kCodeLoginSleeps);
}

bool CCloudClient::login_by_qrcode(uint32_t qr_id, const char* code, const char* finger,
                                   const char* name) {
  m_stop_login.store(0);
  m_abort_connect.store(m_quit.load());
  {
    std::lock_guard<std::mutex> lock(m_text_lock);
    // With false, send_login_or_code_requ builds an ordinary login request from user and password,
    // not another code check.
    m_texts.code_login = false;
    m_texts.user.clear();
    m_texts.password.clear();
    m_texts.code = text(code);
    m_texts.finger = text(finger);
    m_texts.name = text(name);
  }
  if (m_client_type != 0) store::save_last_user(m_data_dir, "", "");
  if (!connect_dispatcher()) return false;
  m_status.store(2);
  const std::string c = text(code);
  send_cloud(protocol::build_qrcode_isverified_requ(ids(), m_client_type, qr_id, c));
  // There is no turn limit: polling lasts until the status leaves 2 or a stop is asked for.
  for (int turn = 1; m_status.load() == 2; ++turn) {
    if (stopping()) return false;
    // Turns count from 1, so the request just sent is not repeated at once. The first repeat comes
    // on turn 10, after nine sleeps or about 450 ms, and later ones about every 500 ms.
    if (turn % kQrRepeatEvery == 0)
      send_cloud(protocol::build_qrcode_isverified_requ(ids(), m_client_type, qr_id, c));
    platform::sleep_ms(kQrStepMs);
  }
  if (stopping()) return false;
  return wait_logged_in(kPasswordLoginSleeps);
}

// After CLD_MSG_CLOUD_RESP, and as the first request of a code login.
void CCloudClient::send_login_or_code_requ() {
  const LoginTexts t = login_texts();
  if (t.code_login) {
    protocol::VerifyQrcodeRequ req;
    req.client_type = m_client_type;
    req.login_extra[0] = t.login_extra[0];
    req.login_extra[1] = t.login_extra[1];
    req.qr_id = t.code_id;
    req.code = t.code;
    req.finger = t.finger;
    req.name = t.name;
    send_cloud(protocol::build_verify_qrcode_requ(ids(), req));
  } else {
    protocol::LoginIdentity id{
        m_client_type, {t.login_extra[0], t.login_extra[1]}, t.user, t.password};
    send_cloud(protocol::build_login_requ(ids(), id, t.finger, t.name));
  }
}

}  // namespace zc::cloud
