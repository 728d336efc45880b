// The comma-joined id lists of the store files (AppList, AppListNew, AppListDel).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zc::store {

struct IdItem {
  std::string text;  // the item as written: it names the record's section
  uint64_t id = 0;
};

// Splits at commas; runs of commas separate like one, and no empty item is
// produced. Each item's number is read like the C function strtoull does.
std::vector<IdItem> split_id_list(std::string_view list);

std::string join_id_list(std::span<const uint64_t> ids);

// The unsigned decimal form used for section names and file names.
std::string id_text(uint64_t id);

}  // namespace zc::store
