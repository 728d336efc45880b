// The direct path's probes as the machine table sends and takes them: the
// message side of SpeedTest for CLD_MSG_SPEED_TEST_REQU and its echo.
#pragma once

#include <cstdint>

#include "path/speed_test.h"
#include "protocol/packet.h"

namespace zc::path {

// Probes go out only from a machine whose own id has its top bit set.
inline constexpr bool probes_enabled(uint64_t own_machine_id) {
  return (own_machine_id >> 63) != 0;
}

// Accounts one probe on `speed` at tick `now` and builds it: header user id =
// the own user id, header machine id = the probed machine, word 20 = its number.
protocol::Packet make_speed_probe(SpeedTest& speed, uint32_t user_id, uint64_t machine,
                                  uint32_t now);

// Nothing arrived on the direct socket for two probe intervals, so at least
// one probe went unanswered: the path is not merely between echoes.
inline constexpr uint64_t kProbeSilenceUs = 2 * uint64_t(kProbeIntervalMs) * 1000;

// Before each probe: a direct socket silent that long voids its measurement,
// so that the client goes back to it only once a period closes with echoes
// that came after the silence, not on the average from before it. True when
// it voided.
bool note_probe_silence(SpeedTest& speed, uint64_t last_recv_us, uint64_t now_us);

// Accounts the echo in `message` (a CLD_MSG_SPEED_TEST_RESP) at tick `now`;
// false, with nothing changed, for anything else.
bool take_speed_response(SpeedTest& speed, protocol::MsgBytes message, uint32_t now);

}  // namespace zc::path
