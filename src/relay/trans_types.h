// What the session gives the transfer-server client: its own identity, the
// sink for relayed messages, and the timing seams. Free of Boost.Asio.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "path/speed_test.h"

namespace zc::relay {

// Receives relayed messages on the I/O thread (`on_ts_message`).
class TsMessageSink {
 public:
  virtual ~TsMessageSink() = default;
  // `buffer` (capacity 2048) holds one message of `length` bytes, its header's
  // machine id already the own one (or, for disconnect messages, the peer's);
  // `from` is the machine that holds the relay key it came by, the only
  // sender the transfer server vouches for. True when the buffer now holds a
  // reply (length in its header) for the same peer.
  virtual bool on_ts_message(std::span<uint8_t> buffer, size_t length, uint64_t from) = 0;
  // The transfer server closed the relay key of `machine` (TS_MSG_PEER_CLOSE):
  // what was in flight on it is lost, and the tunnel re-sends elsewhere.
  virtual void on_peer_closed(uint64_t /*machine*/) {}
};

struct TransIdentity {
  uint16_t client_type = 0;  // 0 server side, non-zero client side
  uint32_t user_id = 0;
  uint64_t machine_id = 0;
};

struct TransOptions {
  uint32_t probe_interval_ms = path::kProbeIntervalMs;
};

}  // namespace zc::relay
