#include "transport/arrival_window.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/clock.h"

namespace zc::transport {
namespace {

// An interval as the int the windows hold; a gap of over half an hour saturates.
int interval_since(uint64_t then, uint64_t now) {
  const uint64_t d = now > then ? now - then : 0;
  constexpr uint64_t kMax = std::numeric_limits<int>::max();
  return static_cast<int>(d < kMax ? d : kMax);
}

// Nanoseconds per packet of a sample, at least 1 so that the median's
// outlier bounds stay meaningful.
int64_t per_packet_ns(int span_us, int packets) {
  const int64_t ns = int64_t(span_us) * 1000 / std::max(packets, 1);
  return std::max<int64_t>(ns, 1);
}

}  // namespace

CArrivalWindow::CArrivalWindow(int arrival_size, int probe_size)
    : m_spans(static_cast<size_t>(std::max(arrival_size, 2)), kInitialArrivalUs),
      m_packets(m_spans.size(), 1),
      m_interval_scratch(m_spans.size()),
      m_intervals(m_spans.size(), per_packet_ns(kInitialArrivalUs, 1)),
      m_sample_start(zc::platform::now_us()),
      m_probes(static_cast<size_t>(std::max(probe_size, 2)), kInitialProbeUs),
      m_probe_scratch(m_probes.size()),
      m_probe_time(m_sample_start) {}

// A sample gathers arrivals until it holds kSamplePackets or spans kSampleUs,
// so packets of one burst (0 µs apart) share the gap after it rather than each
// counting as an interval of 0. Arrivals kSampleUs or more apart are samples of
// one packet each: per-packet intervals, as without bursts.
void CArrivalWindow::on_arrival(uint64_t now) {
  ++m_sample_count;
  const int span = interval_since(m_sample_start, now);
  if (m_sample_count < kSamplePackets && span < kSampleUs) return;
  m_spans[m_sample_pos] = span;
  m_packets[m_sample_pos] = m_sample_count;
  m_intervals[m_sample_pos] = per_packet_ns(span, m_sample_count);
  if (++m_sample_pos == static_cast<int>(m_spans.size())) m_sample_pos = 0;
  m_sample_start = now;
  m_sample_count = 0;
}

void CArrivalWindow::on_arrival() { on_arrival(zc::platform::now_us()); }

void CArrivalWindow::on_probe_start(uint64_t now) { m_probe_time = now; }

void CArrivalWindow::on_probe_end(uint64_t now) {
  m_probes[m_probe_pos] = interval_since(m_probe_time, now);
  if (++m_probe_pos == static_cast<int>(m_probes.size())) m_probe_pos = 0;
}

void CArrivalWindow::on_probe_start() { on_probe_start(zc::platform::now_us()); }
void CArrivalWindow::on_probe_end() { on_probe_end(zc::platform::now_us()); }

template <typename T>
T CArrivalWindow::median(const std::vector<T>& values, std::vector<T>& scratch) {
  const size_t n = values.size() - 1;
  std::copy(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n), scratch.begin());
  const auto mid = scratch.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(scratch.begin(), mid, scratch.begin() + static_cast<std::ptrdiff_t>(n));
  return *mid;
}

// The median filter works on the samples' per-packet intervals: samples far
// from the median (an idle sender, a stall) are left out, and the rate is the
// packets of the rest over the time they took.
int CArrivalWindow::arrival_rate() const {
  const int64_t med = median(m_intervals, m_interval_scratch);
  const int64_t upper = med << 3;
  const int64_t lower = med >> 3;
  int count = 0;
  int64_t packets = 0;
  int64_t span = 0;
  for (size_t i = 0; i < m_intervals.size(); ++i) {
    const int64_t v = m_intervals[i];
    if (v < upper && v > lower) {
      ++count;
      packets += m_packets[i];
      span += m_spans[i];
    }
  }
  if (count <= static_cast<int>(m_intervals.size() >> 1)) return 0;
  const double rate = std::ceil(1000000.0 * double(packets) / double(std::max<int64_t>(span, 1)));
  return static_cast<int>(std::min(rate, double(std::numeric_limits<int>::max())));
}

int CArrivalWindow::capacity() const {
  const int64_t med = median(m_probes, m_probe_scratch);
  const int64_t upper = med << 3;
  const int64_t lower = med >> 3;
  int64_t count = 1;
  int64_t sum = med;
  for (int v : m_probes) {
    if (v < upper && v > lower) {
      ++count;
      sum += v;
    }
  }
  // Pairs arriving within one clock tick of each other mean a link faster
  // than the clock can tell: count them as one microsecond apart.
  const double mean = std::max(static_cast<double>(sum) / static_cast<double>(count), 1.0);
  return static_cast<int>(std::ceil(1000000.0 / mean));
}

}  // namespace zc::transport
