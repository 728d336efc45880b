// CUserConfig: the application, new-application and deleted-id lists.
#include <algorithm>
#include <utility>

#include "store/user_config.h"

namespace zc::store {
namespace {

// Works on const and non-const lists alike and returns the matching iterator kind, end() when the
// id is absent. The caller must hold m_lock for as long as it uses the iterator.
template <typename List>
auto first_with_id(List& list, uint64_t id) {
  return std::find_if(list.begin(), list.end(), [id](const AppRecord& r) { return r.id == id; });
}

std::vector<uint64_t> ids_where(const std::vector<AppRecord>& list, auto predicate) {
  std::vector<uint64_t> ids;
  for (const AppRecord& r : list) {
    if (predicate(r)) ids.push_back(r.id);
  }
  return ids;
}

}  // namespace

// On false, out keeps its previous content.
bool CUserConfig::find_app(uint64_t id, AppRecord& out) const {
  std::lock_guard<std::mutex> lock(m_lock);
  auto it = first_with_id(m_apps, id);
  if (it == m_apps.end()) return false;
  out = *it;
  return true;
}

bool CUserConfig::find_new_app(uint64_t id, AppRecord& out, bool remove) {
  std::lock_guard<std::mutex> lock(m_lock);
  auto it = first_with_id(m_new_apps, id);
  if (it == m_new_apps.end()) return false;
  out = *it;
  // Removal happens under the same lock as the lookup, so two callers cannot both take the same
  // record. The copy is made first, since erasing invalidates the iterator.
  if (remove) m_new_apps.erase(it);
  return true;
}

// A known id is overwritten in place and keeps its position in the list.
void CUserConfig::add_app(const AppRecord& record) {
  std::lock_guard<std::mutex> lock(m_lock);
  // A second record with the same id would be listed twice in AppList and
  // both would read back from the one section of that id.
  if (auto it = first_with_id(m_apps, record.id); it != m_apps.end()) {
    *it = record;
  } else {
    m_apps.push_back(record);
  }
}

// Replaces every field of the record; an unknown id is ignored rather than added.
void CUserConfig::update_app(uint64_t id, double LastTimeCfg, double LastTimeIcon, int64_t ServerID,
                             const std::string& AppName) {
  std::lock_guard<std::mutex> lock(m_lock);
  auto it = first_with_id(m_apps, id);
  if (it == m_apps.end()) return;
  *it = AppRecord{id, LastTimeCfg, LastTimeIcon, ServerID, AppName};
}

// One call touches one list: the deleted ids are searched only when no application has this id.
void CUserConfig::remove_app(uint64_t id) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (auto it = first_with_id(m_apps, id); it != m_apps.end()) {
    m_apps.erase(it);
    return;
  }
  std::erase(m_deleted_ids, id);
}

// Drops the applications whose id is not in keep and tells whether any went. An empty keep
// therefore clears the list.
bool CUserConfig::prune_apps(std::span<const uint64_t> keep) {
  std::lock_guard<std::mutex> lock(m_lock);
  return std::erase_if(m_apps, [keep](const AppRecord& r) {
           return std::find(keep.begin(), keep.end(), r.id) == keep.end();
         }) > 0;
}

std::vector<uint64_t> CUserConfig::get_new_app_ids() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return ids_where(m_new_apps, [](const AppRecord&) { return true; });
}

// Hands over the ids and empties the list in one locked step, so an id goes to one caller only.
// They are gone from memory afterwards, and a later save writes an empty deletion list unless new
// ones were added.
std::vector<uint64_t> CUserConfig::take_deleted_app_ids() {
  std::lock_guard<std::mutex> lock(m_lock);
  return std::exchange(m_deleted_ids, {});
}

// The mark stands in the time field itself, so storing a real time there ends the pending state.
// Configuration and icon are marked separately, and an application can appear in both results.
std::vector<uint64_t> CUserConfig::get_cfg_pending_app_ids() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return ids_where(m_apps, [](const AppRecord& r) { return r.LastTimeCfg == kPendingUploadMark; });
}

std::vector<uint64_t> CUserConfig::get_icon_pending_app_ids() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return ids_where(m_apps, [](const AppRecord& r) { return r.LastTimeIcon == kPendingUploadMark; });
}

std::vector<AppRecord> CUserConfig::get_apps() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_apps;
}

// Both parts are copied under one lock, so the records and the directory belong to the same state;
// two separate getters could straddle a change.
AppSnapshot CUserConfig::get_app_snapshot() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return {m_apps, m_user_dir};
}

std::vector<AppRecord> CUserConfig::get_new_apps() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_new_apps;
}

// Returns a copy and leaves the list in place, unlike take_deleted_app_ids.
std::vector<uint64_t> CUserConfig::get_deleted_app_ids() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_deleted_ids;
}

}  // namespace zc::store
