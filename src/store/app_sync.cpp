#include "store/app_sync.h"

#include <algorithm>

#include "log/debug_log.h"
#include "platform/file.h"
#include "store/ascii.h"

namespace zc::store {
namespace {

bool read_regular_file(const std::string& path, std::string& bytes) {
  return platform::is_regular_file(path) &&
         platform::read_file(path, bytes, kMaxUploadFileBytes) == platform::ReadResult::kOk;
}

// Moves a waiting file into place; a missing source is skipped.
void move_if_regular(const std::string& from, const std::string& to) {
  if (!platform::is_regular_file(from)) return;
  // The old target goes first, so the move does not depend on whether a rename may replace an
  // existing file.
  if (platform::is_regular_file(to)) platform::remove_file(to);
  platform::rename_file(from, to);
}

void remove_if_regular(const std::string& path) {
  if (platform::is_regular_file(path)) platform::remove_file(path);
}

}  // namespace

CheckAppListResult on_check_applist(CUserConfig& store, std::span<const CloudApp> apps,
                                    bool server_side) {
  CheckAppListResult out;
  bool changed = false;
  // Collects every id of the response, known or new, for the pruning after the loop.
  std::vector<uint64_t> listed;
  listed.reserve(apps.size());
  for (const CloudApp& app : apps) {
    listed.push_back(app.id);
    AppRecord local;
    if (!store.find_app(app.id, local)) {
      // Both times start at 0 rather than at the cloud's values, so the comparisons below see any
      // positive cloud time as newer. The real times are stored when the downloads arrive.
      local = AppRecord{app.id, 0, 0, app.ServerID, app.AppName};
      store.add_app(local);
      changed = true;
    } else if (!equal_ignoring_ascii_case(local.AppName, app.AppName)) {
      // Only the name changes here. A difference in ASCII case alone, such as "Word" and "WORD",
      // does not count as a rename and keeps the local spelling.
      store.update_app(app.id, local.LastTimeCfg, local.LastTimeIcon, local.ServerID, app.AppName);
      changed = true;
    }
    // A missing file is fetched whatever the times say. With the file present, a local time of
    // kPendingUploadMark is above any cloud time, so a change waiting for upload is not
    // overwritten.
    if (server_side && (!platform::is_regular_file(store.app_cfg_path(app.id)) ||
                        app.LastTimeCfg > local.LastTimeCfg)) {
      out.download_settings.push_back(app.id);
    }
    if (!platform::is_regular_file(store.app_icon_path(app.id)) ||
        app.LastTimeIcon > local.LastTimeIcon) {
      out.download_icons.push_back(app.id);
    }
  }
  // This has to follow the loop: with a partial list, applications the cloud still has would count
  // as unlisted.
  if (store.prune_apps(listed)) changed = true;
  // While settings are still to be downloaded, the got-applist flag is left alone;
  // on_download_applist sets it once they have arrived. Otherwise the list is complete now.
  if (server_side && !out.download_settings.empty()) {
    if (changed) store.save_user_config();
  } else {
    store.set_gotapplist(true);
    store.save_user_config();
  }
  return out;
}

void on_download_applist(CUserConfig& store, std::span<const DownloadedSettings> entries) {
  for (const DownloadedSettings& e : entries) {
    platform::write_file(store.app_cfg_path(e.id), e.bytes.data(), e.bytes.size());
    AppRecord r;
    // An entry whose record is gone still has its file written, but no record is created for it.
    if (store.find_app(e.id, r)) {
      store.update_app(e.id, e.LastTimeCfg, r.LastTimeIcon, r.ServerID, e.AppName);
    }
  }
  store.set_gotapplist(true);
  store.save_user_config();
}

void on_download_appicon(CUserConfig& store, uint64_t id, double LastTimeIcon,
                         std::string_view bytes) {
  platform::write_file(store.app_icon_path(id), bytes.data(), bytes.size());
  AppRecord r;
  // Only the icon time changes; the settings time and the name are passed back as found.
  if (store.find_app(id, r))
    store.update_app(id, r.LastTimeCfg, LastTimeIcon, r.ServerID, r.AppName);
  store.save_user_config();
}

void on_upload_appicon(CUserConfig& store, uint64_t id, double LastTimeIcon) {
  AppRecord r;
  if (!store.find_app(id, r)) return;
  // Replaces the pending mark left by on_upload_app_new with the time given for the upload, so
  // later cloud icons can be compared normally again.
  store.update_app(id, r.LastTimeCfg, LastTimeIcon, r.ServerID, r.AppName);
  store.save_user_config();
}

void on_upload_app_new(CUserConfig& store, uint64_t temporary_id, uint64_t assigned_id,
                       double LastTimeCfg) {
  AppRecord r;
  // The new record keeps its name and ServerID, and takes the assigned id and the cloud's settings
  // time.
  if (store.find_new_app(temporary_id, r, true)) {
    r.id = assigned_id;
    r.LastTimeCfg = LastTimeCfg;
    // The icon has not been uploaded yet. The mark stops on_check_applist from fetching over an
    // existing icon until on_upload_appicon stores a real time.
    r.LastTimeIcon = kPendingUploadMark;
    store.add_app(r);
  }
  store.save_user_config();
  store.save_new_app_file();
  // The files are named by id, so they have to follow the record from the temporary id to the
  // assigned one.
  move_if_regular(store.new_app_cfg_path(temporary_id), store.app_cfg_path(assigned_id));
  move_if_regular(store.new_app_icon_path(temporary_id), store.app_icon_path(assigned_id));
}

void on_upload_app_changed(CUserConfig& store, uint64_t id, double LastTimeCfg) {
  AppRecord r;
  if (!store.find_app(id, r)) return;
  store.update_app(id, LastTimeCfg, r.LastTimeIcon, r.ServerID, r.AppName);
  store.save_user_config();
}

void on_upload_app_deleted(CUserConfig& store, uint64_t id) {
  store.remove_app(id);
  store.save_user_config();
  store.save_new_app_file();
  // The files go after both saves, so an interruption in between leaves stray files rather than a
  // listed application without its settings.
  remove_if_regular(store.app_cfg_path(id));
  remove_if_regular(store.app_icon_path(id));
}

void on_download_logo(CUserConfig& store, double logotime, std::string_view bytes) {
  store.save_logo(bytes.data(), bytes.size());
  store.set_logotime(logotime);
  store.save_user_config();
}

void on_upload_logo(CUserConfig& store, double logotime) {
  store.set_logotime(logotime);
  store.save_user_config();
}

bool on_login_user_info(CUserConfig& store, UserInfo info, double usertime) {
  // A local edit waiting for upload wins over the login's copy, and the stored usertime stays as
  // it was too.
  if (store.get_update()) return false;
  store.set_user_info(std::move(info));
  store.set_usertime(usertime);
  store.set_update(false);
  store.save_user_config();
  return true;
}

void on_download_user(CUserConfig& store, UserInfo info, double usertime) {
  // The download wins even over a local change still waiting for upload;
  // what it replaces goes to the log, so that it is not lost without a trace.
  const UserInfo local = store.get_user_info();
  if (store.get_update() &&
      (local.product != info.product || local.company != info.company ||
       local.contact != info.contact || local.phone != info.phone || local.email != info.email)) {
    debug_log(
        "on_download_user_resp: replaces local user information not yet uploaded: product:%s "
        "company:%s contact:%s phone:%s email:%s\n",
        local.product.c_str(), local.company.c_str(), local.contact.c_str(), local.phone.c_str(),
        local.email.c_str());
  }
  store.set_user_info(std::move(info));
  store.set_usertime(usertime);
  store.save_user_config();
}

void on_upload_user(CUserConfig& store, double usertime) {
  store.set_usertime(usertime);
  store.save_user_config();
}

SettingDownloads on_check_setting(const CUserConfig& store, double cloud_logotime,
                                  double cloud_usertime) {
  // The comparison is strict, so equal times request nothing.
  return {cloud_logotime > store.get_logotime(), cloud_usertime > store.get_usertime()};
}

bool read_logo_upload(const CUserConfig& store, std::string& bytes) {
  return read_regular_file(store.logo_path(), bytes);
}

bool read_new_app_upload(CUserConfig& store, uint64_t temporary_id, std::string& name,
                         std::string& bytes) {
  if (!read_regular_file(store.new_app_cfg_path(temporary_id), bytes)) return false;
  AppRecord r;
  // The file alone decides the result: without a record the name is empty and the upload still
  // goes ahead.
  name = store.find_new_app(temporary_id, r, false) ? r.AppName : std::string();
  return true;
}

bool read_changed_app_upload(const CUserConfig& store, uint64_t id, std::string& name,
                             std::string& bytes) {
  if (!read_regular_file(store.app_cfg_path(id), bytes)) return false;
  AppRecord r;
  name = store.find_app(id, r) ? r.AppName : std::string();
  return true;
}

bool read_app_icon_upload(const CUserConfig& store, uint64_t id, std::string& bytes) {
  return read_regular_file(store.app_icon_path(id), bytes);
}

}  // namespace zc::store
