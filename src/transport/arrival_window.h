// Packet arrival intervals and probe-pair spacing: the receiver's estimates of
// the arrival rate and of the link capacity.
#pragma once

#include <cstdint>
#include <vector>

namespace zc::transport {

// Receive worker only.
class CArrivalWindow {
 public:
  static constexpr int kInitialArrivalUs = 1000000;
  static constexpr int kInitialProbeUs = 1000;

  CArrivalWindow(int arrival_size = 16, int probe_size = 16);

  void on_arrival();
  // The first packet of a probe pair (sequence number low bits 0000) and the next one.
  void on_probe_start();
  void on_probe_end();

  // Packets per second, 0 while arrivals are too irregular to tell.
  int arrival_rate() const;
  // Estimated link capacity in packets per second.
  int capacity() const;

 private:
  // Median of the first size - 1 entries, by selection on the scratch copy.
  static int median(const std::vector<int>& values, std::vector<int>& scratch);

  std::vector<int> m_arrivals;
  mutable std::vector<int> m_arrival_scratch;
  int m_arrival_pos = 0;
  std::vector<int> m_probes;
  mutable std::vector<int> m_probe_scratch;
  int m_probe_pos = 0;
  uint64_t m_last_arrival;
  uint64_t m_probe_time;
};

}  // namespace zc::transport
