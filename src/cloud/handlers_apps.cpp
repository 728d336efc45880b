// Answers that keep the local store in step with the cloud: settings times,
// logo, user information and the application list with its files.
#include <string_view>
#include <vector>

#include "cloud/cloud_client.h"
#include "log/debug_log.h"
#include "protocol/msg_apps.h"
#include "protocol/msg_session.h"
#include "protocol/msg_settings.h"
#include "protocol/msg_types.h"
#include "store/app_sync.h"

namespace zc::cloud {

namespace {
// Makes no copy, so the text must not outlive the bytes behind it. The length is explicit, so zero
// bytes inside a file do not end it.
std::string_view as_text(protocol::ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
// Returns void so that a handler can log and leave in one return statement.
void too_short(const char* handler) { debug_log("%s: message too short\n", handler); }
}  // namespace

void CCloudClient::on_check_setting_resp(const protocol::Packet& received) {
  post_store(received, [this](const protocol::Packet& m) {
    const auto r = protocol::parse_check_setting_resp(m.bytes());
    if (!r) return too_short("on_check_setting_resp");
    const store::SettingDownloads d =
        store::on_check_setting(*m_user_config, r->logo_time, r->user_time);
    if (d.logo)
      send_cloud(protocol::build_header_only(protocol::CLD_MSG_DOWNLOAD_LOGO_REQU, ids()));
    if (d.user)
      send_cloud(protocol::build_header_only(protocol::CLD_MSG_DOWNLOAD_USER_REQU, ids()));
  });
}

void CCloudClient::on_upload_logo_resp(const protocol::Packet& received) {
  post_store(received, [this](const protocol::Packet& m) {
    const auto r = protocol::parse_upload_logo_resp(m.bytes());
    if (!r) return too_short("on_upload_logo_resp");
    store::on_upload_logo(*m_user_config, r->time);
  });
}

void CCloudClient::on_download_logo_resp(const protocol::Packet& received) {
  post_store(received, [this](const protocol::Packet& m) {
    const auto r = protocol::parse_download_logo_resp(m.bytes());
    if (!r) return too_short("on_download_logo_resp");
    store::on_download_logo(*m_user_config, r->logo_time, as_text(r->file));
  });
}

void CCloudClient::on_upload_user_resp(const protocol::Packet& received) {
  post_store(received, [this](const protocol::Packet& m) {
    const auto r = protocol::parse_upload_user_resp(m.bytes());
    if (!r) return too_short("on_upload_user_resp");
    store::on_upload_user(*m_user_config, r->time);
  });
}

void CCloudClient::on_download_user_resp(const protocol::Packet& received) {
  post_store(received, [this](const protocol::Packet& m) {
    const auto r = protocol::parse_download_user_resp(m.bytes());
    if (!r) return too_short("on_download_user_resp");
    debug_log("product:%s\n", r->product.c_str());
    debug_log("company:%s\n", r->company.c_str());
    debug_log("contact:%s\n", r->contact.c_str());
    debug_log("phone:%s\n", r->phone.c_str());
    debug_log("email:%s\n", r->email.c_str());
    store::on_download_user(*m_user_config,
                            store::UserInfo{r->product, r->company, r->contact, r->phone, r->email},
                            r->time);
  });
}

void CCloudClient::on_check_applist_resp(const protocol::Packet& received) {
  post_store(received, [this](const protocol::Packet& m) {
    const auto r = protocol::parse_check_applist_resp(m.bytes());
    if (!r) return too_short("on_check_applist_resp");
    std::vector<store::CloudApp> apps;
    apps.reserve(r->size());
    for (const protocol::AppListEntry& e : *r)
      apps.push_back({e.app_id, static_cast<int64_t>(e.server), e.name, e.cfg_time, e.icon_time});
    const store::CheckAppListResult next =
        store::on_check_applist(*m_user_config, apps, server_side());
    for (const uint64_t id : next.download_icons)
      send_cloud(protocol::build_download_appicon_requ(ids(), id));
    if (!next.download_settings.empty())
      send_cloud(protocol::build_download_applist_requ(ids(), next.download_settings));
  });
}

void CCloudClient::on_download_applist_resp(const protocol::Packet& received) {
  post_store(received, [this](const protocol::Packet& m) {
    const auto r = protocol::parse_download_applist_resp(m.bytes());
    if (!r) return too_short("on_download_applist_resp");
    std::vector<store::DownloadedSettings> entries;
    entries.reserve(r->size());
    for (const protocol::DownloadedApp& e : *r)
      entries.push_back({e.app_id, e.name, e.cfg_time, as_text(e.file)});
    store::on_download_applist(*m_user_config, entries);
  });
}

void CCloudClient::on_download_appicon_resp(const protocol::Packet& received) {
  post_store(received, [this](const protocol::Packet& m) {
    const auto r = protocol::parse_download_appicon_resp(m.bytes());
    if (!r) return too_short("on_download_appicon_resp");
    store::on_download_appicon(*m_user_config, r->app_id, r->icon_time, as_text(r->file));
  });
}

void CCloudClient::on_upload_appicon_resp(const protocol::Packet& received) {
  post_store(received, [this](const protocol::Packet& m) {
    const auto r = protocol::parse_upload_appicon_resp(m.bytes());
    if (!r) return too_short("on_upload_appicon_resp");
    store::on_upload_appicon(*m_user_config, r->app_id, r->icon_time);
  });
}

void CCloudClient::on_upload_app_resp(const protocol::Packet& received) {
  post_store(received, [this](const protocol::Packet& m) {
    const auto r = protocol::parse_upload_app_resp(m.bytes());
    if (!r) return too_short("on_upload_app_resp");
    switch (r->kind) {
      case protocol::kUploadAppDeleted:
        store::on_upload_app_deleted(*m_user_config, r->app_id);
        break;
      case protocol::kUploadAppChanged:
        store::on_upload_app_changed(*m_user_config, r->app_id, r->cfg_time);
        break;
      case protocol::kUploadAppNew: {
        store::on_upload_app_new(*m_user_config, r->provisional_id, r->app_id, r->cfg_time);
        std::string icon;
        if (store::read_app_icon_upload(*m_user_config, r->app_id, icon))
          send_cloud(protocol::build_upload_appicon_requ(
              ids(), r->app_id, {reinterpret_cast<const uint8_t*>(icon.data()), icon.size()}));
        break;
      }
      default:
        break;
    }
  });
}

}  // namespace zc::cloud
