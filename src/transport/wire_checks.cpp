/*
 * Judges numbers from incoming packets before the transport uses them: single values are clamped
 * into a usable range, while handshakes and loss reports get a yes or no. The predicates neither
 * log nor drop anything; a caller that rejects a packet can report it through the rate-limited
 * logger. That logger holds the only state here, one atomic timestamp per drop kind, so threads
 * share it without a lock.
 */
#include "transport/wire_checks.h"

#include <atomic>
#include <cstring>

#include "log/debug_log.h"
#include "transport/port_timer.h"
#include "transport/seq_numbers.h"

namespace zc::transport {
namespace {

constexpr uint64_t kLogSpacingUs = 1000000;

const char* drop_text(WireDrop kind) {
  switch (kind) {
    case WireDrop::kLightAck:
      return "udt: light ack beyond the last sent number dropped\n";
    case WireDrop::kAckNumber:
      return "udt: ack with a number out of range dropped\n";
    case WireDrop::kAck2Number:
      return "udt: ack2 with a number out of range dropped\n";
    case WireDrop::kDropRequest:
      return "udt: drop request out of range dropped\n";
    case WireDrop::kHandshake:
      return "udt: handshake with unusable fields dropped\n";
    case WireDrop::kPairedHandshake:
      return "udt: paired handshake with mismatched pair words dropped\n";
    default:
      return "udt: packet dropped\n";
  }
}

int32_t clamp(int32_t v, int32_t hi) { return v < 0 ? 0 : (v > hi ? hi : v); }

}  // namespace

// A slot of 0 means the kind has not been logged yet, so a clock reading of 0 is stored as 1.
// After a line at 5,000,000 µs, a drop at 5,900,000 is silent and one at 6,000,000 logs.
void note_wire_drop(WireDrop kind) {
  static std::atomic<uint64_t> last[static_cast<int>(WireDrop::kCount)] = {};
  const int i = static_cast<int>(kind);
  if (i < 0 || i >= static_cast<int>(WireDrop::kCount)) return;
  const uint64_t now = CPortTimer::now_us();
  uint64_t prev = last[i].load(std::memory_order_relaxed);
  if (prev != 0 && now - prev < kLogSpacingUs) return;
  // When threads race past the spacing test, one exchange succeeds and the losers return without
  // logging.
  if (!last[i].compare_exchange_strong(prev, now == 0 ? 1 : now)) return;
  debug_log("%s", drop_text(kind));
}

// The lower limit is tested first because clamp() has 0 as its floor: -5 and 1 both become 2, and
// 2,000,000 becomes 1,048,576.
int32_t clamp_flow_window(int32_t window) {
  return window < kMinFlowWindow ? kMinFlowWindow : clamp(window, kMaxFlowWindow);
}
int32_t clamp_rtt(int32_t rtt_us) { return clamp(rtt_us, kMaxRttUs); }
int32_t clamp_rate(int32_t rate) { return clamp(rate, kMaxRate); }

bool handshake_fit(const CHandshakeRecord& r) {
  switch (r.m_req_type) {
    case CHandshakeRecord::kRegularRequest:
    case CHandshakeRecord::kRendezvousRequest:
      if (r.m_version != 4 || r.m_sock_type != 1) return false;
      break;
    case CHandshakeRecord::kResponse:
    case CHandshakeRecord::kConnectedResponse:
    case CHandshakeRecord::kRejected:
      if ((r.m_version != 4 && r.m_version != 0) || (r.m_sock_type != 1 && r.m_sock_type != 0))
        return false;
      break;
    default:
      return false;
  }
  return r.m_mss >= kMinMss && r.m_flow_window > 0 && is_seq_no(r.m_isn);
}

bool paired_handshake_fit(const CUdtPacket& packet) {
  const int n = packet.length();
  // Has to precede the compare, which reads 16 bytes at two offsets that a shorter payload would
  // not cover.
  if (n < CHandshakeRecord::kExtendedSize) return false;
  return std::memcmp(packet.payload() + CHandshakeRecord::kSize, packet.payload() + n - 16, 16) ==
         0;
}

// Offsets back from the last sent number, each end checked against the
// other: far-apart numbers cannot pass as an ordered range that way.
bool loss_report_fit(const int32_t* words, int count, int32_t last_sent) {
  for (int i = 0; i < count; ++i) {
    // The sign bit marks a range start and the next word is its end. With last_sent 100, the range
    // 90 to 95 gives offsets 10 and 5, and its span of 5 equals their difference, so it passes; 95
    // to 90 fails because 5 < 10.
    if (words[i] < 0) {
      if (i + 1 >= count) return false;
      const int32_t lo = words[i] & kMaxSeqNo, hi = words[i + 1];
      if (!is_seq_no(hi)) return false;
      const int lo_back = seq_offset(lo, last_sent), hi_back = seq_offset(hi, last_sent);
      if (hi_back < 0 || lo_back < hi_back || seq_offset(lo, hi) != lo_back - hi_back) return false;
      ++i;
    } else if (seq_offset(words[i], last_sent) < 0) {
      return false;
    }
  }
  return true;
}

}  // namespace zc::transport
