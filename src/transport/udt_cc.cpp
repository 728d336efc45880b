/*
 * Steers the sending period (microseconds between packets) and the window from ACKs, loss reports
 * and timeouts. Slow start widens the window until it passes its maximum, or a loss or timeout
 * ends it; only init() brings it back. From then on ACKs shorten the period and losses lengthen it
 * by an eighth.
 */
#include "transport/udt_cc.h"

#include <cmath>

#include "platform/clock.h"
#include "transport/seq_numbers.h"

namespace zc::transport {

int CUDTCC::first_draw(uint32_t seed) {
  // The linear congruential generator of the C runtime whose RAND_MAX is
  // 32767; kept local so that no other user of rand() is disturbed.
  return static_cast<int>(((seed * 214013u + 2531011u) >> 16) & 0x7FFFu);
}

void CUDTCC::init() {
  m_rc_interval = m_syn_interval;
  m_last_rc_time = zc::platform::now_us();
  set_ack_period(m_rc_interval);
  m_slow_start = true;
  m_last_ack = send_seq();
  m_loss = false;
  // One before the next number to send, so a loss of the very first packet already counts as a new
  // congestion period.
  m_last_dec_seq = seq_prev(m_last_ack);
  m_last_dec_period = 1.0;
  m_avg_nak_num = 0;
  m_nak_count = 0;
  m_dec_random = 1;
  m_window = 16.0;
  m_period = 1.0;
}

void CUDTCC::on_ack(int32_t ack) {
  const uint64_t now = zc::platform::now_us();
  if (now - m_last_rc_time < static_cast<uint64_t>(m_rc_interval)) return;
  m_last_rc_time = now;

  if (m_slow_start) {
    m_window += seq_count(m_last_ack, ack);
    m_last_ack = ack;
    if (m_window > m_max_window) {
      m_slow_start = false;
      if (m_recv_rate > 0)
        m_period = 1000000.0 / m_recv_rate;
      else
        m_period = (m_rtt + m_rc_interval) / m_window;
    }
  } else {
    // At 10000 packets per second and 100000 microseconds of round trip plus interval, this gives
    // 1000 + 16 packets.
    m_window = m_recv_rate / 1000000.0 * (m_rtt + m_rc_interval) + 16;
  }

  if (m_slow_start) return;
  // A loss since the last round costs one increase.
  if (m_loss) {
    m_loss = false;
    return;
  }

  int64_t b = static_cast<int64_t>(m_bandwidth - 1000000.0 / m_period);
  if (m_period > m_last_dec_period && m_bandwidth / 9 < b) b = m_bandwidth / 9;

  double inc = kMinIncrease;
  if (b > 0) {
    // Rounds the spare bits per second up to a power of ten. With 1000 spare packets and an MSS of
    // 1500, 12 million becomes 10^8 and the increase is 0.1.
    inc = std::pow(10.0, std::ceil(std::log10(static_cast<double>(b) * m_mss * 8.0))) * 0.0000015 /
          m_mss;
    if (inc < kMinIncrease) inc = kMinIncrease;
  }
  m_period = (m_period * m_rc_interval) / (m_period * inc + m_rc_interval);
}

void CUDTCC::on_loss(const int32_t* list, int words) {
  // An empty report names no loss: nothing to react to.
  if (list == nullptr || words <= 0) return;

  if (m_slow_start) {
    m_slow_start = false;
    if (m_recv_rate > 0) {
      m_period = 1000000.0 / m_recv_rate;
      return;
    }
    m_period = m_window / (m_rtt + m_rc_interval);
  }

  m_loss = true;

  const int32_t first = list[0] & 0x7FFFFFFF;
  // A loss beyond the last decrease opens a new period and always slows sending. Older losses slow
  // it only on every m_dec_random-th report, and at most four of them per period get that far.
  if (seq_compare(first, m_last_dec_seq) > 0) {
    m_last_dec_period = m_period;
    m_period = std::ceil(m_period * kDecreaseFactor);
    m_avg_nak_num = static_cast<int>(std::ceil(m_avg_nak_num * 0.875 + m_nak_count * 0.125));
    m_nak_count = 1;
    m_dec_count = 1;
    m_last_dec_seq = send_seq();
    m_dec_random = static_cast<int>(
        std::ceil(m_avg_nak_num * (first_draw(static_cast<uint32_t>(m_last_dec_seq)) / 32767.0)));
    if (m_dec_random < 1) m_dec_random = 1;
  } else if (m_dec_count++ < kMaxDecreasesPerPeriod && (++m_nak_count % m_dec_random) == 0) {
    m_period = std::ceil(m_period * kDecreaseFactor);
    m_last_dec_seq = send_seq();
  }
}

void CUDTCC::on_timeout() {
  if (!m_slow_start) return;
  m_slow_start = false;
  if (m_recv_rate > 0)
    m_period = 1000000.0 / m_recv_rate;
  else
    m_period = m_window / (m_rtt + m_rc_interval);
}

}  // namespace zc::transport
