// What the store does for each cloud message about settings, the logo and the
// applications. The session parses the messages and sends the requests; these
// functions take the parsed values and return what must be sent next.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/user_config.h"

namespace zc::store {

// The largest file an upload request carries: what one cloud frame can hold.
inline constexpr size_t kMaxUploadFileBytes = (16u << 20) - 256;

// One application listed by a CHECK_APPLIST response.
struct CloudApp {
  uint64_t id = 0;
  int64_t ServerID = 0;
  std::string AppName;
  double LastTimeCfg = 0;
  double LastTimeIcon = 0;
};

struct CheckAppListResult {
  std::vector<uint64_t> download_icons;     // one DOWNLOAD_APPICON request each
  std::vector<uint64_t> download_settings;  // one DOWNLOAD_APPLIST request with all (server side)
};

// Adds, renames and prunes to match the cloud's list; saves as the response
// handling requires. `server_side` is client_type 0.
CheckAppListResult on_check_applist(CUserConfig& store, std::span<const CloudApp> apps,
                                    bool server_side);

// One entry of a DOWNLOAD_APPLIST response.
struct DownloadedSettings {
  uint64_t id = 0;
  std::string AppName;
  double LastTimeCfg = 0;
  std::string_view bytes;
};
void on_download_applist(CUserConfig& store, std::span<const DownloadedSettings> entries);

void on_download_appicon(CUserConfig& store, uint64_t id, double LastTimeIcon,
                         std::string_view bytes);
void on_upload_appicon(CUserConfig& store, uint64_t id, double LastTimeIcon);

// UPLOAD_APP responses by kind. After the kind 0 the session sends an
// UPLOAD_APPICON request for `assigned_id`.
void on_upload_app_new(CUserConfig& store, uint64_t temporary_id, uint64_t assigned_id,
                       double LastTimeCfg);
void on_upload_app_changed(CUserConfig& store, uint64_t id, double LastTimeCfg);
void on_upload_app_deleted(CUserConfig& store, uint64_t id);

void on_download_logo(CUserConfig& store, double logotime, std::string_view bytes);
void on_upload_logo(CUserConfig& store, double logotime);

// The user information of a login response: taken only while no local
// change waits for upload. True when it was taken.
bool on_login_user_info(CUserConfig& store, UserInfo info, double usertime);
// DOWNLOAD_USER and UPLOAD_USER responses.
void on_download_user(CUserConfig& store, UserInfo info, double usertime);
void on_upload_user(CUserConfig& store, double usertime);

// The CHECK_SETTING comparisons: which downloads to request.
struct SettingDownloads {
  bool logo = false;
  bool user = false;
};
SettingDownloads on_check_setting(const CUserConfig& store, double cloud_logotime,
                                  double cloud_usertime);

// What the upload requests carry. Each is false (nothing to send) when its
// file is not an existing regular file or is too large for a message.
bool read_logo_upload(const CUserConfig& store, std::string& bytes);
bool read_new_app_upload(CUserConfig& store, uint64_t temporary_id, std::string& name,
                         std::string& bytes);
bool read_changed_app_upload(const CUserConfig& store, uint64_t id, std::string& name,
                             std::string& bytes);
bool read_app_icon_upload(const CUserConfig& store, uint64_t id, std::string& bytes);

}  // namespace zc::store
