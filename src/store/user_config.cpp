#include "store/user_config.h"

#include <algorithm>

#include "log/debug_log.h"
#include "platform/file.h"
#include "store/app_section.h"
#include "store/id_list.h"

namespace zc::store {
namespace {

constexpr const char* kConfigFile = "zelkora.ini";
// A wait for the file mutex looks at its cancellation this often.
constexpr uint32_t kLockSliceMs = 100;

}  // namespace

// The mutex name does not depend on the directory, so stores of different users wait for each
// other too.
CUserConfig::CUserConfig()
    : m_file_mutex(kUserConfigMutexName), m_doc(std::make_unique<CIniFile>()) {}

CUserConfig::~CUserConfig() {
  const bool locked = m_file_mutex.try_lock_for(0);
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_doc->unsaved() && (!locked || !m_loaded)) {
      debug_log("zelkora.ini: %s, the last changes are not written\n",
                locked ? "not loaded" : "locked by another program");
      m_doc->discard_unsaved();
    }
    m_doc.reset();
  }
  if (locked) m_file_mutex.unlock();
}

bool CUserConfig::lock_file(const char* what) {
  const uint64_t epoch = m_wait_epoch.load();
  const uint32_t limit = m_lock_wait_ms.load();
  uint32_t waited = 0;
  for (bool logged = false;; logged = true) {
    const uint32_t slice = std::min(kLockSliceMs, limit - waited);
    if (m_file_mutex.try_lock_for(slice)) {
      if (logged) debug_log("%s: zelkora.ini free again\n", what);
      return true;
    }
    waited += slice;
    if (waited >= limit || m_wait_epoch.load() != epoch) {
      debug_log("%s given up: zelkora.ini stayed locked by another program\n", what);
      return false;
    }
    if (!logged) debug_log("%s: zelkora.ini is locked by another program, waiting\n", what);
  }
}

void CUserConfig::set_user_dir(const std::string& directory) {
  // Called before the lock is taken below, since reset takes the same non-recursive lock.
  reset();
  {
    // The block releases the lock before load_user_config, which takes the file mutex first and
    // then this lock.
    std::lock_guard<std::mutex> lock(m_lock);
    m_user_dir = directory;
    if (!directory.empty() && !platform::is_directory(directory)) {
      platform::create_directory(directory);
    }
    m_doc->set_path(directory + kConfigFile);
  }
  load_user_config();
}

void CUserConfig::reset() {
  cancel_waits();
  std::lock_guard<std::mutex> lock(m_lock);
  m_loaded = false;
  m_apps.clear();
  m_new_apps.clear();
  m_deleted_ids.clear();
  m_user_dir.clear();
}

bool CUserConfig::load_user_config() {
  const uint64_t epoch = m_wait_epoch.load();
  if (!lock_file("load_user_config")) return false;
  std::lock_guard<platform::NamedMutex> file(m_file_mutex, std::adopt_lock);
  std::lock_guard<std::mutex> lock(m_lock);
  // A reset while this load waited: the load belongs to the ended session.
  if (m_wait_epoch.load() != epoch) return false;
  if (!m_user_dir.empty()) {
    platform::remove_leftover_temporaries(m_user_dir);
    platform::remove_leftover_temporaries(m_user_dir + "newapp");
  }
  const bool whole = m_doc->load();
  m_loaded = true;
  m_product = m_doc->get_string("info", "oem", "");
  m_company = m_doc->get_string("info", "company", "");
  m_contact = m_doc->get_string("info", "contact", "");
  m_phone = m_doc->get_string("info", "phone", "");
  m_email = m_doc->get_string("info", "email", "");
  m_update = m_doc->get_bool("info", "update", false);
  m_logotime = m_doc->get_double("base", "logotime", 0);
  m_usertime = m_doc->get_double("base", "usertime", 0);
  m_gotapplist = m_doc->get_bool("base", "gotapplist", false);
  m_SameAccount = static_cast<uint16_t>(m_doc->get_int("base", "SameAccount", 0));
  m_AutoAccount = m_doc->get_string("base", "AutoAccount", "1");
  m_AccountName = m_doc->get_string("base", "AccountName", "");
  m_AccountPass = m_doc->get_string("base", "AccountPass", "");
  m_UsePreConnect = m_doc->get_string("base", "UsePreConnect", "1");
  std::vector<IdItem> items = split_id_list(m_doc->get_string("base", "AppList", ""));
  if (!items.empty()) {
    m_apps.clear();
    for (const IdItem& item : items) m_apps.push_back(read_app_section(*m_doc, item));
  }
  return whole;
}

bool CUserConfig::save_user_config() {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_loaded) {
      debug_log("save_user_config skipped: zelkora.ini has not been loaded\n");
      return false;
    }
  }
  if (!lock_file("save_user_config")) return false;
  std::lock_guard<platform::NamedMutex> file(m_file_mutex, std::adopt_lock);
  std::lock_guard<std::mutex> lock(m_lock);
  if (!m_loaded) return false;
  m_doc->put_string("info", "oem", m_product);
  m_doc->put_string("info", "company", m_company);
  m_doc->put_string("info", "contact", m_contact);
  m_doc->put_string("info", "phone", m_phone);
  m_doc->put_string("info", "email", m_email);
  m_doc->put_bool("info", "update", m_update);
  m_doc->put_double("base", "logotime", m_logotime);
  m_doc->put_double("base", "usertime", m_usertime);
  m_doc->put_bool("base", "gotapplist", m_gotapplist);
  // The account keys belong to the other programs: write back what they wrote.
  m_SameAccount = static_cast<uint16_t>(m_doc->get_int("base", "SameAccount", 0));
  m_AutoAccount = m_doc->get_string("base", "AutoAccount", "1");
  m_AccountName = m_doc->get_string("base", "AccountName", "");
  m_AccountPass = m_doc->get_string("base", "AccountPass", "");
  m_UsePreConnect = m_doc->get_string("base", "UsePreConnect", "1");
  m_doc->put_int("base", "SameAccount", m_SameAccount);
  m_doc->put_string("base", "AutoAccount", m_AutoAccount);
  m_doc->put_string("base", "AccountName", m_AccountName);
  m_doc->put_string("base", "AccountPass", m_AccountPass);
  m_doc->put_string("base", "UsePreConnect", m_UsePreConnect);
  std::vector<uint64_t> ids;
  ids.reserve(m_apps.size());
  for (const AppRecord& app : m_apps) {
    ids.push_back(app.id);
    write_app_section(*m_doc, app);
  }
  m_doc->put_string("base", "AppList", join_id_list(ids));
  return m_doc->save();
}

bool CUserConfig::loaded() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_loaded;
}

std::string CUserConfig::user_dir() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_user_dir;
}

// Each getter returns a copy made under the lock. Two calls in a row may straddle a change;
// get_user_info avoids that for its five texts.
#define ZC_GETTER(type, name, field)          \
  type CUserConfig::name() const {            \
    std::lock_guard<std::mutex> lock(m_lock); \
    return field;                             \
  }
ZC_GETTER(std::string, get_product, m_product)
ZC_GETTER(std::string, get_company, m_company)
ZC_GETTER(std::string, get_contact, m_contact)
ZC_GETTER(std::string, get_phone, m_phone)
ZC_GETTER(std::string, get_email, m_email)
ZC_GETTER(bool, get_update, m_update)
ZC_GETTER(double, get_logotime, m_logotime)
ZC_GETTER(double, get_usertime, m_usertime)
ZC_GETTER(bool, get_gotapplist, m_gotapplist)
ZC_GETTER(uint16_t, get_SameAccount, m_SameAccount)
ZC_GETTER(std::string, get_AutoAccount, m_AutoAccount)
ZC_GETTER(std::string, get_AccountName, m_AccountName)
ZC_GETTER(std::string, get_AccountPass, m_AccountPass)
ZC_GETTER(std::string, get_UsePreConnect, m_UsePreConnect)
ZC_GETTER(int32_t, get_NewAppNumber, m_NewAppNumber)
#undef ZC_GETTER

#define ZC_SETTER(type, name, field)          \
  void CUserConfig::name(type v) {            \
    std::lock_guard<std::mutex> lock(m_lock); \
    field = std::move(v);                     \
  }
ZC_SETTER(std::string, set_product, m_product)
ZC_SETTER(std::string, set_company, m_company)
ZC_SETTER(std::string, set_contact, m_contact)
ZC_SETTER(std::string, set_phone, m_phone)
ZC_SETTER(std::string, set_email, m_email)
ZC_SETTER(bool, set_update, m_update)
ZC_SETTER(double, set_logotime, m_logotime)
ZC_SETTER(double, set_usertime, m_usertime)
ZC_SETTER(bool, set_gotapplist, m_gotapplist)
#undef ZC_SETTER

UserInfo CUserConfig::get_user_info() const {
  std::lock_guard<std::mutex> lock(m_lock);
  // The order must match the declaration of UserInfo: all five are strings, so a swapped pair
  // would still compile.
  return {m_product, m_company, m_contact, m_phone, m_email};
}

void CUserConfig::set_user_info(UserInfo info) {
  // One lock for all five, so get_user_info never sees a mix of old and new texts.
  std::lock_guard<std::mutex> lock(m_lock);
  m_product = std::move(info.product);
  m_company = std::move(info.company);
  m_contact = std::move(info.contact);
  m_phone = std::move(info.phone);
  m_email = std::move(info.email);
}

}  // namespace zc::store
