// Packet arrival intervals and probe-pair spacing: the receiver's estimates of
// the arrival rate and of the link capacity.
#pragma once

#include <cstdint>
#include <vector>

namespace zc::transport {

// Receive worker only. Times are microseconds of the transport's clock; the
// calls without one read the clock.
class CArrivalWindow {
 public:
  static constexpr int kInitialArrivalUs = 1000000;
  static constexpr int kInitialProbeUs = 1000;
  // A rate sample closes once it holds this many packets or spans this long:
  // a sender's burst (packets that arrive within one clock tick, or as one
  // segmented datagram) is at most one send batch and at most 1 ms of its
  // rate, so every sample takes in the gap that follows a burst.
  static constexpr int kSamplePackets = 64;
  static constexpr int kSampleUs = 1000;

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
  template <typename T>
  static T median(const std::vector<T>& values, std::vector<T>& scratch);

  // Rate samples: packets and the time they took, oldest overwritten first.
  std::vector<int> m_spans;  // µs
  std::vector<int> m_packets;
  mutable std::vector<int64_t> m_interval_scratch;  // ns per packet
  mutable std::vector<int64_t> m_intervals;
  int m_sample_pos = 0;
  int m_sample_count = 0;  // packets of the sample being gathered
  uint64_t m_sample_start;
  std::vector<int> m_probes;
  mutable std::vector<int> m_probe_scratch;
  int m_probe_pos = 0;
  uint64_t m_probe_time;
};

}  // namespace zc::transport
