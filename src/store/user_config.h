// CUserConfig: the local store of the logged-in user, backed by the files of
// the user directory that other programs of the machine share.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/named_mutex.h"
#include "store/app_record.h"
#include "store/ini_file.h"

namespace zc::store {

// Name of the machine-wide mutex that orders every writer of "zelkora.ini".
inline constexpr const char* kUserConfigMutexName = "Zelkora_User_Config_File_Access_Mutex";

// The five user-information texts, taken together under the lock.
struct UserInfo {
  std::string product, company, contact, phone, email;
};

// What request_app_info reads, taken together under the lock.
struct AppSnapshot {
  std::vector<AppRecord> apps;
  std::string user_dir;
};

// How long load_user_config and save_user_config wait for the file mutex.
// Any account may hold it as long as it likes: by default a wait ends only by
// cancel_waits or reset (the session's store worker waits so), and a caller
// that must not wait long sets its own bound.
inline constexpr uint32_t kStoreLockWaitUntilCancelled = UINT32_MAX;
// The bound of a thread that may not wait for another program: the receive
// thread, should the store worker be missing.
inline constexpr uint32_t kShortStoreLockWaitMs = 100;

// Locks: the file mutex, then the lock, never the other way round. Only
// load_user_config and save_user_config (and destruction) take the mutex;
// every other operation takes the lock alone. No operation holds the lock
// when it returns.
class CUserConfig {
 public:
  CUserConfig();
  // Destroys the document, which writes puts that never reached the file
  // only when the file mutex is free at once: finalisation never waits for
  // another process (the puts are dropped with a log line otherwise).
  ~CUserConfig();
  CUserConfig(const CUserConfig&) = delete;
  CUserConfig& operator=(const CUserConfig&) = delete;

  // reset, then switch to `directory` (created when missing; it ends with
  // the path separator) and load its "zelkora.ini".
  void set_user_dir(const std::string& directory);
  // Empties the three lists and the user directory; fields and document stay.
  // The store counts as not loaded afterwards, and a load or save waiting
  // for the file mutex gives up.
  void reset();
  // Reads "zelkora.ini" into the fields and the application list (an AppList
  // without items leaves the list in memory as it is), first removing what
  // interrupted saves left in the user directory. Returns whether the file
  // read to its end; false also when the file mutex was not had (nothing
  // changes then).
  bool load_user_config();
  // Writes the fields and the application list into "zelkora.ini". The
  // account keys are taken from the document, never from memory. False when
  // nothing was written: refused (with a log line) while "zelkora.ini" has
  // not been loaded since the last reset, since a save would overwrite what
  // the other programs wrote.
  bool save_user_config();
  // Whether a load read the file (whole or not) since the last reset.
  bool loaded() const;

  // The bound of the waits for the file mutex (kStoreLockWaitUntilCancelled:
  // no bound but cancel_waits and reset; 0: one attempt).
  void set_lock_wait_ms(uint32_t ms) { m_lock_wait_ms.store(ms); }
  // Ends the waits for the file mutex that are running now.
  void cancel_waits() { m_wait_epoch.fetch_add(1); }

  std::string user_dir() const;

  std::string get_product() const;
  std::string get_company() const;
  std::string get_contact() const;
  std::string get_phone() const;
  std::string get_email() const;
  UserInfo get_user_info() const;
  bool get_update() const;
  double get_logotime() const;
  double get_usertime() const;
  bool get_gotapplist() const;
  uint16_t get_SameAccount() const;
  std::string get_AutoAccount() const;
  std::string get_AccountName() const;
  std::string get_AccountPass() const;
  std::string get_UsePreConnect() const;
  int32_t get_NewAppNumber() const;

  void set_product(std::string v);
  void set_company(std::string v);
  void set_contact(std::string v);
  void set_phone(std::string v);
  void set_email(std::string v);
  void set_user_info(UserInfo info);
  void set_update(bool v);
  void set_logotime(double v);
  void set_usertime(double v);
  void set_gotapplist(bool v);

  // Application list, new-application list and deleted-id list.
  bool find_app(uint64_t id, AppRecord& out) const;
  bool find_new_app(uint64_t id, AppRecord& out, bool remove);
  // Appends; a record whose id is listed already is updated in place.
  void add_app(const AppRecord& record);
  void update_app(uint64_t id, double LastTimeCfg, double LastTimeIcon, int64_t ServerID,
                  const std::string& AppName);
  void remove_app(uint64_t id);
  // Removes every record whose id is not in `keep`; true when any went.
  bool prune_apps(std::span<const uint64_t> keep);
  std::vector<uint64_t> get_new_app_ids() const;
  std::vector<uint64_t> take_deleted_app_ids();
  std::vector<uint64_t> get_cfg_pending_app_ids() const;
  std::vector<uint64_t> get_icon_pending_app_ids() const;
  std::vector<AppRecord> get_apps() const;
  AppSnapshot get_app_snapshot() const;
  // Copies of the lists read from "newapp.ini".
  std::vector<AppRecord> get_new_apps() const;
  std::vector<uint64_t> get_deleted_app_ids() const;

  // "newapp.ini": the new-application and deleted-id lists and NewAppNumber.
  void load_new_app_file();
  bool save_new_app_file();

  // 0 with the logo's path and time when logotime is not 0 and "logo.png" is
  // a regular file; else 1 (path and time are set whenever logotime is not 0).
  int get_logo(std::string& path, double& time) const;
  bool save_logo(const void* bytes, size_t length);

  // Files of the user directory; empty while there is no user directory, so
  // nothing is ever written outside the store.
  std::string logo_path() const;
  std::string app_cfg_path(uint64_t id) const;
  std::string app_icon_path(uint64_t id) const;
  std::string new_app_cfg_path(uint64_t id) const;
  std::string new_app_icon_path(uint64_t id) const;

 private:
  std::string file_path(const std::string& name) const;  // under m_lock
  // Takes the file mutex within the wait bound; false (after a log line) when
  // the bound passed or the wait was cancelled.
  bool lock_file(const char* what);

  mutable std::mutex m_lock;
  platform::NamedMutex m_file_mutex;
  std::atomic<uint32_t> m_lock_wait_ms{kStoreLockWaitUntilCancelled};
  std::atomic<uint64_t> m_wait_epoch{0};
  bool m_loaded = false;            // under m_lock
  std::unique_ptr<CIniFile> m_doc;  // writes itself when destroyed with puts unsaved

  std::string m_product, m_company, m_contact, m_phone, m_email;
  bool m_update = false;
  double m_logotime = 0;
  double m_usertime = 0;
  bool m_gotapplist = false;
  uint16_t m_SameAccount = 0;
  std::string m_AutoAccount, m_AccountName, m_AccountPass, m_UsePreConnect;
  int32_t m_NewAppNumber = 1;

  std::vector<AppRecord> m_apps;
  std::vector<AppRecord> m_new_apps;
  std::vector<uint64_t> m_deleted_ids;
  std::string m_user_dir;
};

}  // namespace zc::store
