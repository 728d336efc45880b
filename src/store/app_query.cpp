/*
 * Answers two queries over a local copy of the store's application list. In both, the count goes
 * in as the buffer's capacity and, when that is too small, comes back as the number needed, so a
 * caller can ask once for the size and again for the data. The first query builds finished
 * entries, merges and sorts them, then copies all or none. The second copies matches while it
 * counts them, so a short buffer is still filled as far as it goes.
 */
#include "store/app_query.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/file.h"
#include "store/ascii.h"
#include "store/id_list.h"

namespace zc::store {
namespace {

struct Collected {
  AppInfoEntry entry;
  std::string name;  // whole name, for merging
};

bool is_online(std::span<const uint64_t> online_ids, int64_t server_id) {
  // ServerID is signed and the table's ids are not, so they match by bit pattern: -1 equals
  // 0xFFFFFFFFFFFFFFFF.
  return std::find(online_ids.begin(), online_ids.end(), static_cast<uint64_t>(server_id)) !=
         online_ids.end();
}

// Copies at most sizeof(field) - 1 bytes and always terminates. A text that
// does not fit whole is left empty when `whole_or_empty` (a cut path would
// name another file).
void copy_text(char* field, size_t size, const std::string& text, bool whole_or_empty) {
  std::memset(field, 0, size);
  // The comparison is >= because the terminator needs a byte too: a path of exactly `size` bytes
  // does not fit.
  if (whole_or_empty && text.size() >= size) return;
  std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}

// The sort key of a name: its first byte, where 0x61 and above count 0x20 less.
unsigned sort_key(const AppInfoEntry& e) {
  unsigned b = static_cast<unsigned char>(e.AppName[0]);
  // 'b' (0x62) becomes 0x42 and so ties with 'B'. Only the first byte counts, so "Beta" and
  // "bravo" are equal here.
  return b >= 0x61 ? b - 0x20 : b;
}

}  // namespace

int request_app_info(const CUserConfig& store, std::span<const uint64_t> online_ids,
                     bool merge_same_names, uint16_t* count, AppInfoEntry* entries) {
  if (!count) return kResultTooSmall;
  const AppSnapshot snap = store.get_app_snapshot();
  std::vector<Collected> collected;
  for (const AppRecord& app : snap.apps) {
    if (app.AppName.empty()) continue;
    const bool online = is_online(online_ids, app.ServerID);
    if (merge_same_names) {
      auto same = std::find_if(collected.begin(), collected.end(), [&](const Collected& c) {
        return equal_ignoring_ascii_case(c.name, app.AppName);
      });
      // The first record of a name supplies the id, icon and spelling; later ones can only switch
      // it to online. "Word" (id 5, offline) followed by "WORD" (id 9, online) gives one entry
      // with id 5 and online 1.
      if (same != collected.end()) {
        if (online) same->entry.online = 1;
        continue;
      }
    }
    Collected c{};
    c.name = app.AppName;
    c.entry.app_id = app.id;
    c.entry.online = online ? 1 : 0;
    copy_text(c.entry.AppName, sizeof c.entry.AppName, app.AppName, false);
    // No separator is added, so user_dir has to end with one.
    std::string icon =
        snap.user_dir.empty() ? std::string() : snap.user_dir + id_text(app.id) + ".png";
    if (!platform::is_regular_file(icon)) icon.clear();
    copy_text(c.entry.icon_path, sizeof c.entry.icon_path, icon, true);
    c.entry.LastTimeIcon = app.LastTimeIcon;
    collected.push_back(std::move(c));
  }
  // The sort is stable: entries with the same online state and first letter keep the store's
  // order.
  std::stable_sort(collected.begin(), collected.end(), [](const Collected& a, const Collected& b) {
    if (a.entry.online != b.entry.online) return a.entry.online > b.entry.online;
    return sort_key(a.entry) < sort_key(b.entry);
  });
  // The number needed is capped at 65535, since a plain cast would wrap 70000 to 4464.
  if (*count < collected.size()) {
    *count = static_cast<uint16_t>(std::min<size_t>(collected.size(), UINT16_MAX));
    return kResultTooSmall;
  }
  // A null `entries` with a large enough count copies nothing and still returns 0.
  if (*count != 0 && entries) {
    for (size_t i = 0; i < collected.size(); ++i) {
      std::memcpy(&entries[i], &collected[i].entry, sizeof(AppInfoEntry));
    }
  }
  return kResultOk;
}

int get_same_app(const CUserConfig& store, uint64_t app_id, SameAppEntry* entries, int* count) {
  if (!count) return kResultTooSmall;
  const std::vector<AppRecord> apps = store.get_apps();
  // The search runs from the back, so the last record decides the name if an id occurs twice.
  auto last = std::find_if(apps.rbegin(), apps.rend(),
                           [app_id](const AppRecord& r) { return r.id == app_id; });
  if (last == apps.rend() || last->AppName.empty()) {
    *count = 0;
    return kResultOk;
  }
  const std::string name = last->AppName;
  // A null buffer or a negative count gives no slots, which turns the call into a pure count.
  const int slots = entries ? std::max(*count, 0) : 0;
  int matches = 0;
  for (const AppRecord& r : apps) {
    if (!equal_ignoring_ascii_case(r.AppName, name)) continue;
    if (matches < slots) {
      SameAppEntry e{static_cast<uint64_t>(r.ServerID), r.id};
      std::memcpy(&entries[matches], &e, sizeof e);
    }
    // Matches beyond the slots still count: three matches with two slots copy two, set *count to 3
    // and return 122.
    ++matches;
  }
  *count = matches;
  return matches > slots ? kResultTooSmall : kResultOk;
}

}  // namespace zc::store
