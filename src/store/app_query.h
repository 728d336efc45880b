// The two queries of the application list that the host reads.
#pragma once

#include <cstdint>
#include <span>

#include "store/user_config.h"
#include "zelkoraconn.h"

namespace zc::store {

inline constexpr int kResultOk = 0;
inline constexpr int kResultTooSmall = 122;  // the platform's "insufficient buffer"

// Fills `entries` with the named applications, online first. `online_ids` is
// a snapshot of the remote machine table, taken before this call (the two
// locks are never held together). On the client side (`merge_same_names`)
// applications of the same name, ignoring ASCII case, appear once. Returns
// 122 and sets *count to the number needed when it is smaller; else copies
// and returns 0, leaving *count as it was.
int request_app_info(const CUserConfig& store, std::span<const uint64_t> online_ids,
                     bool merge_same_names, uint16_t* count, AppInfoEntry* entries);

// Every application named like `app_id`'s (ASCII case ignored), as
// {ServerID, id}, into at most *count slots. *count becomes the number of
// matches; 122 when they did not all fit, else 0.
int get_same_app(const CUserConfig& store, uint64_t app_id, SameAppEntry* entries, int* count);

}  // namespace zc::store
