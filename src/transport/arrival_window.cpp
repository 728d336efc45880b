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
      m_last_arrival(m_sample_start),
      m_probes(static_cast<size_t>(std::max(probe_size, 2)), kInitialProbeUs),
      m_probe_scratch(m_probes.size()),
      m_probe_time(m_sample_start) {}

// A sample gathers arrivals until it is large enough, so packets of one burst
// share the gap after it rather than each counting as an interval of about 0.
// A pause of kSampleUs or more is no pacing gap but an idle sender: it ends
// the sample before it and counts for nothing, unless no packet came since
// the last sample, as in a stream of packets that far apart, whose samples are
// then the single intervals the window holds without bursts.
void CArrivalWindow::on_arrival(uint64_t now) {
  const int gap = interval_since(m_last_arrival, now);
  const uint64_t previous = m_last_arrival;
  m_last_arrival = now;
  if (gap >= kSampleUs) {
    if (m_sample_count == 0)
      record(gap, 1);
    else if (previous > m_sample_start)
      record(interval_since(m_sample_start, previous), m_sample_count);
    m_sample_start = now;
    m_sample_count = 0;
    return;
  }
  ++m_sample_count;
  const int span = interval_since(m_sample_start, now);
  if (m_sample_count < kSamplePackets && span < kSampleUs) return;
  record(span, m_sample_count);
  m_sample_start = now;
  m_sample_count = 0;
}

void CArrivalWindow::record(int span, int packets) {
  m_spans[m_sample_pos] = span;
  m_packets[m_sample_pos] = packets;
  m_intervals[m_sample_pos] = per_packet_ns(span, packets);
  if (++m_sample_pos == static_cast<int>(m_spans.size())) m_sample_pos = 0;
  if (m_samples < static_cast<int>(m_spans.size())) ++m_samples;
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
  return median_of(values, values.size(), values.size() / 2, scratch);
}

// Element `mid` in order of the first count - 1 values.
template <typename T>
T CArrivalWindow::median_of(const std::vector<T>& values, size_t count, size_t mid,
                            std::vector<T>& scratch) {
  const size_t n = count - 1;
  std::copy(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n), scratch.begin());
  const auto at = scratch.begin() + static_cast<std::ptrdiff_t>(mid);
  std::nth_element(scratch.begin(), at, scratch.begin() + static_cast<std::ptrdiff_t>(n));
  return *at;
}

// The median filter works on the samples' per-packet intervals: samples far
// from the median (a stall, a sender slowed for a moment) are left out, and
// the rate is the packets of the rest over the time they took. Until the
// window is full only the samples taken count, so the first busy stretch of
// a connection already gives its rate (the initial one-second intervals
// stand for "no sample yet", 1 packet a second).
int CArrivalWindow::arrival_rate() const {
  const size_t size = m_intervals.size();
  const size_t n = m_samples == 0 ? size : static_cast<size_t>(m_samples);
  const int64_t med = n == size ? median(m_intervals, m_interval_scratch)
                                : median_of(m_intervals, n + 1, n / 2, m_interval_scratch);
  const int64_t upper = med << 3;
  const int64_t lower = med >> 3;
  size_t count = 0;
  int64_t packets = 0;
  int64_t span = 0;
  for (size_t i = 0; i < n; ++i) {
    const int64_t v = m_intervals[i];
    if (v < upper && v > lower) {
      ++count;
      packets += m_packets[i];
      span += m_spans[i];
    }
  }
  if (count <= n >> 1) return 0;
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
