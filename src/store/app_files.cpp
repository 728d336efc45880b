// CUserConfig: "newapp.ini", the logo and the per-application file names.
#include "platform/file.h"
#include "store/app_section.h"
#include "store/id_list.h"
#include "store/user_config.h"

namespace zc::store {
namespace {

constexpr const char* kNewAppFile = "newapp.ini";
constexpr const char* kLogoFile = "logo.png";

std::string new_app_dir() { return std::string("newapp") + platform::kPathSeparator; }

}  // namespace

// Does not lock; the callers already hold m_lock. Without a user directory the result is empty,
// not a bare name that would resolve against the current directory. The name is appended directly,
// so m_user_dir must end with a separator.
std::string CUserConfig::file_path(const std::string& name) const {
  return m_user_dir.empty() ? std::string() : m_user_dir + name;
}

std::string CUserConfig::logo_path() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return file_path(kLogoFile);
}

std::string CUserConfig::app_cfg_path(uint64_t id) const {
  std::lock_guard<std::mutex> lock(m_lock);
  return file_path(id_text(id) + ".ini");
}

std::string CUserConfig::app_icon_path(uint64_t id) const {
  std::lock_guard<std::mutex> lock(m_lock);
  return file_path(id_text(id) + ".png");
}

std::string CUserConfig::new_app_cfg_path(uint64_t id) const {
  std::lock_guard<std::mutex> lock(m_lock);
  return file_path(new_app_dir() + id_text(id) + ".ini");
}

std::string CUserConfig::new_app_icon_path(uint64_t id) const {
  std::lock_guard<std::mutex> lock(m_lock);
  return file_path(new_app_dir() + id_text(id) + ".png");
}

void CUserConfig::load_new_app_file() {
  std::lock_guard<std::mutex> lock(m_lock);
  CIniFile doc(file_path(kNewAppFile));
  doc.load();
  // Falls back to 1 when the file holds no number.
  m_NewAppNumber = doc.get_int("base", "NewAppNumber", 1);
  // Both lists are replaced, not merged, so entries not yet saved are lost on loading.
  m_new_apps.clear();
  for (const IdItem& item : split_id_list(doc.get_string("base", "AppListNew", ""))) {
    m_new_apps.push_back(read_app_section(doc, item));
  }
  m_deleted_ids.clear();
  for (const IdItem& item : split_id_list(doc.get_string("base", "AppListDel", ""))) {
    m_deleted_ids.push_back(item.id);
  }
}

bool CUserConfig::save_new_app_file() {
  std::lock_guard<std::mutex> lock(m_lock);
  // Filled from the lists in memory without a load() first.
  CIniFile doc(file_path(kNewAppFile));
  std::vector<uint64_t> ids;
  for (const AppRecord& r : m_new_apps) {
    ids.push_back(r.id);
    write_app_section(doc, r);
  }
  doc.put_string("base", "AppListNew", join_id_list(ids));
  doc.put_string("base", "AppListDel", join_id_list(m_deleted_ids));
  doc.put_int("base", "NewAppNumber", m_NewAppNumber);
  return doc.save();
}

// Returns 0 when there is a logo and 1 when there is none. A logo time of 0 means none and leaves
// the outputs untouched; if just the file is missing, path and time are set although the result is
// 1.
int CUserConfig::get_logo(std::string& path, double& time) const {
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_logotime == 0) return 1;
  path = file_path(kLogoFile);
  time = m_logotime;
  return platform::is_regular_file(path) ? 0 : 1;
}

bool CUserConfig::save_logo(const void* bytes, size_t length) {
  // logo_path() takes and releases m_lock itself, so the lock must not be held here, and the write
  // runs outside it. m_logotime is left unchanged.
  return platform::write_file(logo_path(), bytes, length);
}

}  // namespace zc::store
