#include "relay/path_choice.h"

namespace zc::relay {

namespace {
bool set(uint16_t& path, uint16_t value) {
  if (path == value) return false;
  path = value;
  return true;
}
}  // namespace

PathDecision use_trans_path(bool client_side, const SpeedTest& speed, uint16_t& path,
                            uint64_t last_recv_us, uint64_t now_us) {
  if (!client_side) {
    // The server answers on the path it last heard from; unknown means the relay.
    if (path == kPathNat) return {false, false};
    return {true, set(path, kPathTs)};
  }
  if (speed.probes_sent() == 0) return {true, false};
  if (now_us - last_recv_us > kDirectSilenceUs) return {true, set(path, kPathTs)};
  return {speed.average_rtt() > kRttThresholdMs, false};
}

bool mark_path(uint16_t& path, bool relayed) { return set(path, relayed ? kPathTs : kPathNat); }

}  // namespace zc::relay
