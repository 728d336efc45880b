// The desktop-tunnel exports. Each one catches everything: nothing throws
// across the C interface.
#include "cloud/session.h"
#include "log/debug_log.h"
#include "zelkoraconn.h"

using zc::cloud::SessionRef;

namespace {
// Returned for a missing session and for a caught exception alike.
constexpr int kNoSession = -2;
// Widened before the shift, which would be undefined on 32 bits: low 5 and high 1 give
// 0x100000005.
uint64_t join_id(uint32_t low, uint32_t high) { return (static_cast<uint64_t>(high) << 32) | low; }
}  // namespace

extern "C" {

// Needs a session; a port set before initialisation is dropped without a log line.
ZC_API void set_zelkora_port(uint16_t port) {
  try {
    SessionRef s;
    if (s) s->set_rdp_port(port);
  } catch (...) {
    debug_log("set_zelkora_port failed\n");
  }
}

// Without a session local_port is not written, so use it only after checking the result.
ZC_API int open_desktop(uint32_t machine_id_low, uint32_t machine_id_high, uint16_t* local_port) {
  try {
    SessionRef s;
    if (!s) return kNoSession;
    return s->open_desktop(join_id(machine_id_low, machine_id_high), local_port);
  } catch (...) {
    debug_log("open_desktop failed\n");
    return kNoSession;
  }
}

// The three outputs are passed straight to the session and stay untouched when there is none.
ZC_API int open_app(uint32_t app_id_low, uint32_t app_id_high, uint16_t* local_port,
                    uint64_t* real_app_id, uint64_t* server_machine_id) {
  try {
    SessionRef s;
    if (!s) return kNoSession;
    return s->open_app(join_id(app_id_low, app_id_high), local_port, real_app_id,
                       server_machine_id);
  } catch (...) {
    debug_log("open_app failed\n");
    return kNoSession;
  }
}

}  // extern "C"
