#include "path/path_choice.h"

namespace zc::path {

namespace {
bool set(uint16_t& path, uint16_t value) {
  if (path == value) return false;
  path = value;
  return true;
}
}  // namespace

PathDecision use_trans_path(bool client_side, const SpeedTest& speed, uint16_t& path,
                            bool& sent_direct, uint64_t last_recv_us, uint64_t now_us) {
  if (!client_side) {
    // The server answers on the path it last heard from; unknown means the relay.
    if (path == kPathNat) return {false, false};
    return {true, set(path, kPathTs)};
  }
  if (speed.probes_sent() == 0) {
    sent_direct = false;
    return {true, false};
  }
  if (now_us - last_recv_us > kDirectSilenceUs) {
    // Bitwise or: the path is set either way.
    const bool changed = set(path, kPathTs) | sent_direct;
    sent_direct = false;
    return {true, changed};
  }
  const bool relay = speed.average_rtt() > kRttThresholdMs;
  sent_direct = !relay;
  return {relay, false};
}

bool mark_path(uint16_t& path, bool relayed) { return set(path, relayed ? kPathTs : kPathNat); }

}  // namespace zc::path
