// Packet arrival intervals and probe-pair spacing: the receiver's estimates of
// the arrival rate and of the link capacity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zc::transport {

// Receive worker only. Times are microseconds of the transport's clock; the
// calls without one read the clock.
class CArrivalWindow {
 public:
  static constexpr int kInitialArrivalUs = 1000000;
  static constexpr int kInitialProbeUs = 1000;
  // A rate sample closes once it holds kSamplePackets or spans kSampleUs. A
  // paced sender of ours sends what fell due while it slept back to back, at
  // most 64 packets (its cap on carried lateness) and at most 1 ms of its
  // rate; such a burst arrives within microseconds and is followed by the gap
  // its pacing leaves. A sample of two bursts' worth of packets, or of 2 ms,
  // takes in at least one burst with its gap, where per-packet intervals see
  // only about 0 µs within a burst and the gap alone. A pause of kSampleUs or
  // more between two packets is idleness (a sender waiting for an ACK), left
  // out as the median filter leaves out a long interval.
  static constexpr int kSamplePackets = 128;
  static constexpr int kSampleUs = 2000;

  CArrivalWindow(int arrival_size = 16, int probe_size = 16);

  void on_arrival(uint64_t now);
  void on_arrival();
  // The first packet of a probe pair (sequence number low bits 0000) and the next one.
  void on_probe_start(uint64_t now);
  void on_probe_end(uint64_t now);
  void on_probe_start();
  void on_probe_end();

  // Packets per second, 0 while arrivals are too irregular to tell.
  int arrival_rate() const;
  // Estimated link capacity in packets per second.
  int capacity() const;

 private:
  // Median of the first size - 1 entries, by selection on the scratch copy.
  void record(int span_us, int packets);
  template <typename T>
  static T median(const std::vector<T>& values, std::vector<T>& scratch);
  template <typename T>
  static T median_of(const std::vector<T>& values, size_t count, size_t mid,
                     std::vector<T>& scratch);

  // Rate samples: packets and the time they took, oldest overwritten first.
  std::vector<int> m_spans;  // µs
  std::vector<int> m_packets;
  mutable std::vector<int64_t> m_interval_scratch;  // ns per packet
  mutable std::vector<int64_t> m_intervals;
  int m_sample_pos = 0;
  int m_samples = 0;        // samples taken, up to the window's size
  int m_sample_count = 0;   // packets of the sample being gathered
  uint64_t m_sample_start;  // the arrival the current sample counts from
  uint64_t m_last_arrival;
  std::vector<int> m_probes;
  mutable std::vector<int> m_probe_scratch;
  int m_probe_pos = 0;
  uint64_t m_probe_time;
};

}  // namespace zc::transport
