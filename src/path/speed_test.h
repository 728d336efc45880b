// Round-trip measurement of one path (the direct socket or the relay) from
// numbered probes and their echoes, averaged over measuring periods.
#pragma once

#include <cstdint>

namespace zc::path {

// Fixed settings of the path measurement.
inline constexpr uint32_t kProbeIntervalMs = 2000;
inline constexpr uint32_t kMeasurePeriodMs = 10000;
inline constexpr uint32_t kRttThresholdMs = 500;
// Average before the first period closes, and of a period without any echo.
inline constexpr uint32_t kInitialRttMs = 50;
inline constexpr uint32_t kSilentPeriodRttMs = 1000;
// Bytes of one probe (CLD_MSG_SPEED_TEST_REQU).
inline constexpr uint32_t kProbeBytes = 24;

class SpeedTest {
 public:
  virtual ~SpeedTest() = default;

  // A probe of `bytes` is being sent at tick `now`; the caller puts the new
  // probes_sent() into it as its sequence number.
  void on_probe_sent(uint32_t bytes, uint32_t now);
  // The echo of probe `seq` arrived at tick `now`.
  void on_response(uint32_t bytes, uint32_t seq, uint32_t now);
  // Both on the millisecond tick count.
  void on_probe_sent(uint32_t bytes);
  void on_response(uint32_t bytes, uint32_t seq);
  // The path was found silent: what was measured before says nothing about
  // it now. The average counts as a period without echoes, and so does the
  // period under way when it closes; the next period measures afresh.
  void void_measurement();

  uint32_t probes_sent() const { return probes_sent_; }
  uint32_t last_probe_tick() const { return last_probe_tick_; }
  uint32_t last_response_tick() const { return last_response_tick_; }
  uint32_t period_start_tick() const { return period_start_tick_; }
  uint64_t period_responses() const { return period_.responses; }
  uint64_t period_rtt_sum() const { return period_.rtt_sum; }
  uint32_t average_rtt() const { return average_rtt_; }
  // Responses received since the first probe.
  uint64_t total_responses() const { return total_.responses; }
  uint32_t last_rtt() const { return last_rtt_; }

 protected:
  virtual void on_first_probe() = 0;
  virtual void on_period_end() = 0;

 private:
  struct Totals {
    uint64_t probes = 0;
    uint64_t probe_bytes = 0;
    uint64_t responses = 0;
    uint64_t response_bytes = 0;
    uint64_t rtt_sum = 0;
    uint32_t rtt_min = 0xFFFFFFFF;
    uint32_t rtt_max = 0;
  };

  uint32_t probes_sent_ = 0;
  uint32_t last_probe_tick_ = 0;
  uint32_t last_response_tick_ = 0;
  uint32_t period_start_tick_ = 0;
  uint32_t first_probe_tick_ = 0;
  uint32_t average_rtt_ = kInitialRttMs;
  uint32_t last_rtt_ = 0;
  bool period_void_ = false;
  Totals total_;
  Totals period_;
};

// The direct socket of a remote machine.
class SpeedTestNAT final : public SpeedTest {
 protected:
  void on_first_probe() override {}
  void on_period_end() override {}
};

// The relayed path to a peer of the transfer-server client.
class SpeedTestTrans final : public SpeedTest {
 protected:
  void on_first_probe() override {}
  void on_period_end() override {}
};

}  // namespace zc::path
