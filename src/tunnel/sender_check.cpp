#include "tunnel/sender_check.h"

#include "log/debug_log.h"
#include "log/refusal_log.h"

namespace zc::tunnel {

namespace {

const char* name_of(Refused kind) {
  switch (kind) {
    case Refused::kData:
      return "data";
    case Refused::kAck:
      return "ack";
    case Refused::kConnRequ:
      return "conn_requ";
    case Refused::kConnResp:
      return "conn_resp";
    case Refused::kDisconn:
      return "disconn";
    default:
      return "?";
  }
}

}  // namespace

void SenderRefusals::log(Refused kind, uint64_t from, uint32_t tunnel, uint64_t now_us) {
  uint32_t suppressed = 0;
  if (!logs_[static_cast<int>(kind)].due(now_us, &suppressed)) return;
  debug_log(
      "tunnel: %s from machine(0x%llx) for tunnel %u refused, not its sender (%u more "
      "not logged)\n",
      name_of(kind), static_cast<unsigned long long>(from), tunnel, suppressed);
}

}  // namespace zc::tunnel
