// The per-machine path state and the decision whether a tunnel message given
// for the direct socket goes through the relay instead. Pure: the machine
// table calls it under its lock and runs on_path_changed after releasing it.
#pragma once

#include <cstdint>

#include "path/speed_test.h"

namespace zc::path {

enum : uint16_t { kPathUnknown = 0, kPathNat = 1, kPathTs = 2 };

// Silence on the direct socket after which the client side takes the relay.
inline constexpr uint64_t kDirectSilenceUs = 2'000'000;

struct PathDecision {
  bool relay = false;
  bool changed = false;  // `path` was set to a new value: run on_path_changed
};

// `path`, `sent_direct` and `last_recv_us` are the record's; `client_side` is
// m_client_type != 0. `sent_direct` holds whether the client side's last
// choice was the direct socket: when silence moves it to the relay, what the
// tunnels handed to that socket meanwhile is re-sent (`changed`) even if
// `path` already reads TS (the peer's answers may have come through the relay).
PathDecision use_trans_path(bool client_side, const SpeedTest& speed, uint16_t& path,
                            bool& sent_direct, uint64_t last_recv_us, uint64_t now_us);

// A tunnel message arrived directly (`relayed` false) or through the relay:
// the path it names, and whether `path` changed.
bool mark_path(uint16_t& path, bool relayed);

}  // namespace zc::path
