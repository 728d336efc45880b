// The default congestion control: a delivery-rate controller. It paces at
// the bottleneck rate the receiver confirms, bounds what is in flight at a
// small multiple of rate x minimum round trip, and reads a loss as congestion
// only when the round trip rises with it or the losses persist: random loss
// on a lossy radio link leaves the rate where it is.
#pragma once

#include <array>
#include <cstdint>

#include "transport/ccc.h"

namespace zc::transport {

class CRateCC : public CCC {
 public:
  enum class Mode { kStartup, kDrain, kProbe };

  // Startup doubles what is in flight per round trip, starting from a window
  // that reaches the receiver's light-ACK spacing at once.
  static constexpr double kInitialWindow = 128.0;
  static constexpr double kMinWindow = 32.0;
  static constexpr double kStartupGain = 2.885;  // 2 / ln 2
  static constexpr double kWindowGain = 2.0;
  // The receiver's shortest interval between repeated loss reports.
  static constexpr int32_t kRepairSlackUs = 300000;
  // Startup ends after this many round trips without 25% growth (and only
  // then: a shallow queue drops part of the first, unpaced window, which
  // says nothing yet of the path's rate).
  static constexpr int kFullBandwidthRounds = 3;
  static constexpr double kFullBandwidthGrowth = 1.25;
  // Fewer losses than this never count as persistent.
  static constexpr int64_t kMinPersistentLosses = 8;
  // A delivery sample spans at least this long.
  static constexpr uint64_t kMinSampleUs = 8000;
  // The bandwidth estimate is the largest of this many samples.
  static constexpr int kBandwidthFilterLength = 10;
  // The minimum round trip forgets samples older than this.
  static constexpr uint64_t kMinRttWindowUs = 10'000'000;
  // A loss counts as congestion when the round trip rose by this much (the
  // larger of the two bounds) over the last kRttTrendReports reports ...
  static constexpr int kRttTrendReports = 4;
  static constexpr double kQueueDelayFraction = 0.125;
  static constexpr int32_t kQueueDelayFloorUs = 1000;
  // ... or when this share of what was sent over the last kLossWindowReports
  // reports was newly reported lost (at least kMinPersistentLosses packets):
  // random loss of a few percent stays below it, a shallow queue's overflow
  // (which never shows in the round trip) does not.
  static constexpr int kLossWindowReports = 8;
  static constexpr double kPersistentLossShare = 0.12;
  static constexpr double kCongestionCut = 0.85;
  // After a cut the estimate is held under a ceiling that rises by this
  // factor per report in which the round trip is back near its minimum.
  static constexpr double kCeilingGrowth = 1.02;
  static constexpr std::array<double, 8> kProbeGains{1.25, 0.75, 1, 1, 1, 1, 1, 1};

  void init() override;
  void on_ack_report(const AckReport& report) override;
  void on_light_ack(int32_t ack) override;
  void on_loss(const int32_t* list, int words) override;
  void on_timeout() override;
  bool wants_latest_rate() const override { return m_mode == Mode::kStartup; }

  Mode mode() const { return m_mode; }
  double bandwidth() const { return m_bw; }  // packets per second
  int32_t min_rtt() const { return m_min_rtt; }
  // The minimum round trip, or the latest report's until one has settled.
  int32_t round_trip() const { return m_min_rtt > 0 ? m_min_rtt : m_last_rtt; }

 private:
  void take_sample(double packets_per_s, bool app_limited);
  void set_rates();
  void grow(int32_t ack);
  bool on_congestion(uint64_t now);  // false: too soon after the last cut
  bool persistent_loss() const;
  void clear_loss_window();
  void enter_probe(uint64_t now);
  void restart(uint64_t now);

  Mode m_mode = Mode::kStartup;
  double m_bw = 0;  // packets per second
  std::array<double, kBandwidthFilterLength> m_bw_samples{};
  int m_bw_next = 0;
  double m_ceiling = 0;  // 0: none
  double m_full_bw = 0;
  int m_full_bw_reports = 0;
  int32_t m_min_rtt = 0;  // microseconds; 0 until the first report
  uint64_t m_min_rtt_time = 0;
  int32_t m_last_rtt = 0;
  int32_t m_grow_ack = 0;   // the latest ACK, light or full
  int32_t m_round_end = 0;  // a round trip ends when the ACK passes it
  uint64_t m_round_start = 0;
  int m_rounds = 0;
  bool m_restarted = false;  // the start began again from probing
  bool m_rtt_moved = false;  // the receiver's round trip left its default
  std::array<int32_t, kRttTrendReports> m_rtt_history{};  // the last reports' round trips
  int m_rtt_next = 0;
  bool m_have_report = false;
  int64_t m_lost_since_report = 0;
  int32_t m_highest_lost = -1;   // losses at or below it were counted already
  int32_t m_sent_at_report = 0;  // the send sequence at the last report
  std::array<int64_t, kLossWindowReports> m_loss_lost{};
  std::array<int64_t, kLossWindowReports> m_loss_sent{};
  int64_t m_loss_sum = 0;
  int64_t m_sent_sum = 0;
  int m_loss_next = 0;
  uint64_t m_last_cut_time = 0;
  size_t m_phase = 0;
  uint64_t m_phase_start = 0;
  double m_probe_start_bw = 0;  // the estimate when the probing phase began
  uint64_t m_sample_time = 0;   // where the running delivery sample began
  int32_t m_sample_ack = 0;
  // When the send sequence passed what, at every report: the packets a sample
  // covers went out over at least the span between their marks.
  struct SendMark {
    uint64_t time = 0;
    int32_t seq = -1;
  };
  static constexpr int kSendMarks = 64;
  std::array<SendMark, kSendMarks> m_marks{};
  int m_mark_next = 0;
  void mark_sent(uint64_t now);
  // The first mark by which `seq` had been sent; 0 when it went out before
  // the oldest one, `now` when after the newest.
  uint64_t sent_by(int32_t seq, uint64_t now) const;
};

}  // namespace zc::transport
