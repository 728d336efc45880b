// Limits on what arrives from the wire, applied where a packet enters the
// connection and before any arithmetic or the congestion control sees it.
// What a well-behaved peer sends always passes.
#pragma once

#include <cstdint>

#include "transport/handshake.h"
#include "transport/packet.h"

namespace zc::transport {

// A flow window beyond this sizes nothing (the sender's window, its loss
// list); well beyond the 25,600 packets that both our peers offer.
inline constexpr int32_t kMaxFlowWindow = 1 << 20;
// The least a receiver advertises; a smaller window from the wire would stall
// the sender until the next ACK, which may never come.
inline constexpr int32_t kMinFlowWindow = 2;
// UDP and IP headers (28) plus the 48-byte handshake record.
inline constexpr int32_t kMinMss = 76;
// RTT samples (µs) and rates (packets/s) are held to what the congestion
// control can work with: 60 s, 2^26 packets/s (about 500 Gbit/s at 1 KB).
inline constexpr int32_t kMaxRttUs = 60'000'000;
inline constexpr int32_t kMaxRate = 1 << 26;

// Kinds of datagrams dropped on arrival; each has its own log line.
enum class WireDrop : int {
  kLightAck,         // light ACK not a number, or beyond the last sent + 1
  kAckNumber,        // full ACK with an ACK sequence or acknowledged word not a number
  kAck2Number,       // ACK2 whose ACK sequence number is not a number
  kDropRequest,      // drop request with bad numbers or outside the receive window
  kHandshake,        // handshake record with a bad version, type, MSS, window or ISN
  kPairedHandshake,  // type 9 too short or with trailing words unlike its pair fields
  kCount
};

// Logs the kind's line, at most once a second per kind so forged floods stay
// out of the log.
void note_wire_drop(WireDrop kind);

int32_t clamp_flow_window(int32_t window);  // to kMinFlowWindow .. kMaxFlowWindow
int32_t clamp_rtt(int32_t rtt_us);          // to 0 .. kMaxRttUs
int32_t clamp_rate(int32_t rate);           // to 0 .. kMaxRate

// A record fit to act on: requests (types 1, 0) carry version 4 and socket
// type 1; responses (-1, -2) and rejections (1002) may carry 0 in both, as a
// connected side's reply does; MSS at least kMinMss, a positive flow window
// and a 31-bit initial sequence number. Pair, address and cookie words are
// opaque.
bool handshake_fit(const CHandshakeRecord& r);

// A type-9 packet that can name its pair: 64 bytes or more, the trailing 16
// equal to the record's fields 12..15.
bool paired_handshake_fit(const CUdtPacket& packet);

// A loss report whose every number and range lies in what was sent: ranges
// start no later than they end (wrap-aware), nothing is beyond `last_sent`,
// and no range lacks its end word.
bool loss_report_fit(const int32_t* words, int count, int32_t last_sent);

}  // namespace zc::transport
