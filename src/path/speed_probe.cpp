#include "path/speed_probe.h"

#include "protocol/msg_tunnel.h"
#include "protocol/msg_types.h"
#include "protocol/wire.h"

namespace zc::path {

using namespace zc::protocol;

Packet make_speed_probe(SpeedTest& speed, uint32_t user_id, uint64_t machine, uint32_t now) {
  speed.on_probe_sent(kProbeBytes, now);
  return build_speed_test_requ({user_id, machine}, speed.probes_sent());
}

bool note_probe_silence(SpeedTest& speed, uint64_t last_recv_us, uint64_t now_us) {
  if (now_us >= last_recv_us && now_us - last_recv_us <= kProbeSilenceUs) return false;
  speed.void_measurement();
  return true;
}

bool take_speed_response(SpeedTest& speed, MsgBytes message, uint32_t now) {
  if (MsgReader(message.data(), message.size()).u16(6) != CLD_MSG_SPEED_TEST_RESP) return false;
  const auto echo = parse_speed_test(message);
  if (!echo) return false;
  speed.on_response(static_cast<uint32_t>(message.size()), echo->seq, now);
  return true;
}

}  // namespace zc::path
