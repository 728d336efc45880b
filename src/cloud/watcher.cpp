// The watcher thread: heartbeat, periodic sync and, on the server side, the
// upload of what the console changed.
#include <string>

#include "cloud/cloud_client.h"
#include "log/debug_log.h"
#include "platform/thread.h"
#include "protocol/msg_apps.h"
#include "protocol/msg_session.h"
#include "protocol/msg_settings.h"
#include "protocol/msg_types.h"
#include "store/app_sync.h"

namespace zc::cloud {

namespace {
constexpr uint32_t kTurnMs = 100;
constexpr uint32_t kHeartbeatTurns = 50;
constexpr uint32_t kSyncTurns = 300;
constexpr uint32_t kProbeTurns = path::kProbeIntervalMs / kTurnMs;

// The view borrows the string's memory, so the string must stay alive and unchanged while the view
// is in use.
protocol::ByteView bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
}  // namespace

int CCloudClient::watcher() {
  platform::set_thread_name("zc-watch");
  protocol::Packet heartbeat = protocol::build_heartbeat_requ(ids(), protocol::SystemInfo{});
  if (!heartbeat) debug_log("new_packet malloc fail!\n");
  uint32_t probe_turns = 0;
  for (uint32_t turn = 0; !m_quit.load(); ++turn) {
    if (server_side() && logged_in() && m_change_event) {
      if (m_change_event->wait_ms(kTurnMs) && !m_quit.load()) post_upload_pass();
    } else {
      platform::sleep_ms(kTurnMs);
    }
    // The client side probes its direct sockets once per probe interval, the
    // first time one interval after logging in.
    if (!server_side() && logged_in()) {
      if (++probe_turns >= kProbeTurns) {
        probe_turns = 0;
        send_speed_probes();
      }
    } else {
      probe_turns = 0;
    }
    if (!logged_in() || turn % kHeartbeatTurns != 0) continue;
    if (heartbeat) {
      protocol::SystemInfo info{};
      if (server_side()) {
        std::lock_guard<std::mutex> lock(m_info_lock);
        info = m_system_info;
      }
      protocol::refresh_heartbeat_requ(heartbeat, ids(), info);
      send_cloud(heartbeat);
    }
    if (turn % kSyncTurns != 0) continue;
    if (server_side()) {
      m_store_worker->post([this] {
        m_user_config->load_user_config();
        send_post_account_cfg();
      });
    } else if (m_status.load() >= kStatusPosted) {
      send_cloud(protocol::build_header_only(protocol::CLD_MSG_SERVER_ID_REQU, ids()));
    }
    send_sync_checks();
    turn = 0;
  }
  return 0;
}

void CCloudClient::post_upload_pass() {
  if (m_upload_posted.exchange(true)) return;  // the waiting one reads every change
  if (!m_store_worker->post([this] {
        m_upload_posted.store(false);
        upload_pass();
      }))
    m_upload_posted.store(false);
}

void CCloudClient::upload_pass() {
  debug_log("=========================Console Changed Setting========================\n");
  store::CUserConfig& store = *m_user_config;
  store.load_user_config();
  if (!store.loaded()) return;  // the session ended while the load waited
  store.load_new_app_file();
  std::string bytes, name;
  if (store.get_logotime() == store::kPendingUploadMark && store::read_logo_upload(store, bytes))
    send_cloud(protocol::build_upload_logo_requ(ids(), bytes_of(bytes)));
  if (store.get_update()) {
    const store::UserInfo u = store.get_user_info();
    send_cloud(protocol::build_upload_user_requ(
        ids(), protocol::UserTexts{u.product, u.company, u.contact, u.phone, u.email}));
  }
  send_post_account_cfg();
  for (const uint64_t id : store.get_new_app_ids())
    if (store::read_new_app_upload(store, id, name, bytes))
      send_cloud(protocol::build_upload_app_requ(ids(), protocol::kUploadAppNew, id, name,
                                                 bytes_of(bytes)));
  for (const uint64_t id : store.take_deleted_app_ids())
    send_cloud(protocol::build_upload_app_requ(ids(), protocol::kUploadAppDeleted, id, "", {}));
  for (const uint64_t id : store.get_icon_pending_app_ids())
    if (store::read_app_icon_upload(store, id, bytes))
      send_cloud(protocol::build_upload_appicon_requ(ids(), id, bytes_of(bytes)));
  for (const uint64_t id : store.get_cfg_pending_app_ids())
    if (store::read_changed_app_upload(store, id, name, bytes))
      send_cloud(protocol::build_upload_app_requ(ids(), protocol::kUploadAppChanged, id, name,
                                                 bytes_of(bytes)));
}

}  // namespace zc::cloud
