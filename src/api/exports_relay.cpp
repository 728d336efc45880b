// The transfer-server export; nothing throws across the C interface.
#include "cloud/session.h"
#include "log/debug_log.h"
#include "zelkoraconn.h"

extern "C" ZC_API void use_trans_server(uint16_t trans_server_id) {
  try {
    zc::cloud::SessionRef s;
    if (s) s->use_trans_server(trans_server_id);
  } catch (...) {
    debug_log("use_trans_server failed\n");
  }
}
