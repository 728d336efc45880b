#include "path/speed_test.h"

#include <initializer_list>

#include "platform/clock.h"

namespace zc::path {

void SpeedTest::on_probe_sent(uint32_t bytes, uint32_t now) {
  last_probe_tick_ = now;
  if (probes_sent_ == 0) {
    first_probe_tick_ = now;
    period_start_tick_ = now;
    on_first_probe();
  }
  ++probes_sent_;
  ++total_.probes;
  total_.probe_bytes += bytes;
  if (platform::ticks_since(now, period_start_tick_) <= kMeasurePeriodMs) {
    ++period_.probes;
    period_.probe_bytes += bytes;
    return;
  }
  average_rtt_ = period_.responses && !period_void_
                     ? static_cast<uint32_t>(period_.rtt_sum / period_.responses)
                     : kSilentPeriodRttMs;
  period_void_ = false;
  on_period_end();
  period_ = Totals{};
  period_.probes = 1;
  period_.probe_bytes = bytes;
  period_start_tick_ = now;
}

void SpeedTest::on_response(uint32_t bytes, uint32_t seq, uint32_t now) {
  // An older probe's echo is later by one interval for every probe sent after it.
  const uint32_t rtt = (now - last_probe_tick_) + (probes_sent_ - seq) * kProbeIntervalMs;
  last_rtt_ = rtt;
  last_response_tick_ = now;
  for (Totals* t : {&total_, &period_}) {
    ++t->responses;
    t->response_bytes += bytes;
    t->rtt_sum += rtt;
    if (rtt < t->rtt_min) t->rtt_min = rtt;
    if (rtt > t->rtt_max) t->rtt_max = rtt;
  }
}

void SpeedTest::void_measurement() {
  average_rtt_ = kSilentPeriodRttMs;
  period_void_ = true;
}

void SpeedTest::on_probe_sent(uint32_t bytes) { on_probe_sent(bytes, platform::tick_count_ms()); }

void SpeedTest::on_response(uint32_t bytes, uint32_t seq) {
  on_response(bytes, seq, platform::tick_count_ms());
}

}  // namespace zc::path
