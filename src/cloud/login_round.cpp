// Login rounds and the server attempt: what keeps a connect that outlives its
// login from logging the session in afterwards.
#include "cloud/cloud_client.h"
#include "platform/clock.h"

namespace zc::cloud {

void CCloudClient::begin_login_round() {
  std::lock_guard<std::mutex> lock(m_attempt_lock);
  m_login_round.fetch_add(1);
  if (m_attempt) m_attempt->abort.store(1);
  m_login_waiting.store(true);
}

void CCloudClient::end_login_round() {
  std::lock_guard<std::mutex> lock(m_attempt_lock);
  m_login_round.fetch_add(1);
  if (m_attempt) m_attempt->abort.store(1);
  m_login_waiting.store(false);
}

void CCloudClient::cancel_server_attempt() {
  std::lock_guard<std::mutex> lock(m_attempt_lock);
  if (m_attempt) m_attempt->abort.store(1);
}

std::shared_ptr<ServerAttempt> CCloudClient::register_server_attempt(uint32_t round) {
  auto attempt = std::make_shared<ServerAttempt>();
  std::lock_guard<std::mutex> lock(m_attempt_lock);
  // A round that ended before the attempt was registered cancels it at once.
  if (round != m_login_round.load() || stopping()) attempt->abort.store(1);
  m_attempt = attempt;
  return attempt;
}

void CCloudClient::unregister_server_attempt() {
  std::lock_guard<std::mutex> lock(m_attempt_lock);
  m_attempt.reset();
}

bool CCloudClient::server_attempt_running() const {
  std::lock_guard<std::mutex> lock(m_attempt_lock);
  return m_attempt != nullptr;
}

bool CCloudClient::publish_server_socket(uint32_t round, UDTSOCKET s) {
  std::lock_guard<std::mutex> lock(m_attempt_lock);
  if (round != m_login_round.load() || stopping()) return false;
  m_last_cloud_rx.store(platform::tick_count_ms());
  m_cloud_socket.store(s);
  return true;
}

bool CCloudClient::publish_logged_in(uint32_t round) {
  std::lock_guard<std::mutex> lock(m_attempt_lock);
  if (round != m_login_round.load() || !m_login_waiting.load()) return false;
  m_status.store(kStatusLoggedIn);
  return true;
}

}  // namespace zc::cloud
