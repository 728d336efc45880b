// What a tunnel message that failed its sender check leaves behind: one
// rate-limited log line per kind, nothing else (no state, path or answer).
#pragma once

#include <cstdint>

#include "log/refusal_log.h"

namespace zc::tunnel {

enum class Refused : uint8_t { kData, kAck, kConnRequ, kConnResp, kDisconn, kCount };

class SenderRefusals {
 public:
  // `from` is the machine the message came from as far as this side can tell
  // (the relay key's owner, the header's id on the cloud socket, 0 when only
  // the socket is known); `tunnel` the id the message named.
  void log(Refused kind, uint64_t from, uint32_t tunnel, uint64_t now_us);

 private:
  RefusalLog logs_[static_cast<int>(Refused::kCount)];
};

}  // namespace zc::tunnel
