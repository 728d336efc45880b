// The default congestion control: the rate-based AIMD scheme of UDT version 4.
#pragma once

#include <cstdint>

#include "transport/ccc.h"

namespace zc::transport {

class CUDTCC : public CCC {
 public:
  static constexpr int kMaxDecreasesPerPeriod = 5;
  static constexpr double kDecreaseFactor = 1.125;
  static constexpr double kMinIncrease = 0.01;

  void init() override;
  void on_ack(int32_t ack) override;
  void on_loss(const int32_t* list, int words) override;
  void on_timeout() override;

  bool wants_latest_rate() const override { return m_slow_start; }
  bool slow_start() const { return m_slow_start; }
  int decrease_divisor() const { return m_dec_random; }

  // The first draw, in 0..32767, of a generator freshly seeded with `seed`:
  // it spreads the decreases of connections that share a link.
  static int first_draw(uint32_t seed);

 private:
  int32_t m_rc_interval = 0;    // rate control interval, microseconds
  uint64_t m_last_rc_time = 0;  // microseconds
  bool m_slow_start = true;
  int32_t m_last_ack = 0;
  bool m_loss = false;           // a loss since the last increase
  int32_t m_last_dec_seq = 0;    // sequence number at the last decrease
  double m_last_dec_period = 1;  // sending period before the last decrease
  int m_nak_count = 0;           // in the current congestion period
  int m_dec_random = 1;          // decrease randomisation divisor
  int m_avg_nak_num = 0;         // average NAK count per congestion period
  int m_dec_count = 0;           // decreases in the current period
};

}  // namespace zc::transport
