/*
 * Converts between id vectors and comma-joined text, keeping each item's spelling beside its
 * number because sections are looked up by that spelling.
 */
#include "store/id_list.h"

#include <cstdlib>

namespace zc::store {

std::vector<IdItem> split_id_list(std::string_view list) {
  std::vector<IdItem> items;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    // Without a comma the rest is the last item, and removing all of it ends the loop.
    list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
    if (item.empty()) continue;
    IdItem parsed{std::string(item), 0};
    // Text without leading digits, such as "abc", gives 0 and is still kept as an item.
    parsed.id = std::strtoull(parsed.text.c_str(), nullptr, 10);
    items.push_back(std::move(parsed));
  }
  return items;
}

std::string join_id_list(std::span<const uint64_t> ids) {
  std::string out;
  for (uint64_t id : ids) {
    if (!out.empty()) out += ',';
    out += id_text(id);
  }
  return out;
}

std::string id_text(uint64_t id) { return std::to_string(id); }

}  // namespace zc::store
