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

}  // namespace

CArrivalWindow::CArrivalWindow(int arrival_size, int probe_size)
    : m_arrivals(static_cast<size_t>(std::max(arrival_size, 2)), kInitialArrivalUs),
      m_arrival_scratch(m_arrivals.size()),
      m_probes(static_cast<size_t>(std::max(probe_size, 2)), kInitialProbeUs),
      m_probe_scratch(m_probes.size()),
      m_last_arrival(zc::platform::now_us()),
      m_probe_time(m_last_arrival) {}

void CArrivalWindow::on_arrival() {
  const uint64_t now = zc::platform::now_us();
  m_arrivals[m_arrival_pos] = interval_since(m_last_arrival, now);
  if (++m_arrival_pos == static_cast<int>(m_arrivals.size())) m_arrival_pos = 0;
  m_last_arrival = now;
}

void CArrivalWindow::on_probe_start() { m_probe_time = zc::platform::now_us(); }

void CArrivalWindow::on_probe_end() {
  m_probes[m_probe_pos] = interval_since(m_probe_time, zc::platform::now_us());
  if (++m_probe_pos == static_cast<int>(m_probes.size())) m_probe_pos = 0;
}

int CArrivalWindow::median(const std::vector<int>& values, std::vector<int>& scratch) {
  const size_t n = values.size() - 1;
  std::copy(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n), scratch.begin());
  const auto mid = scratch.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(scratch.begin(), mid, scratch.begin() + static_cast<std::ptrdiff_t>(n));
  return *mid;
}

int CArrivalWindow::arrival_rate() const {
  const int64_t med = median(m_arrivals, m_arrival_scratch);
  const int64_t upper = med << 3;
  const int64_t lower = med >> 3;
  int64_t count = 0;
  int64_t sum = 0;
  for (int v : m_arrivals) {
    if (v < upper && v > lower) {
      ++count;
      sum += v;
    }
  }
  if (count <= static_cast<int64_t>(m_arrivals.size() >> 1)) return 0;
  return static_cast<int>(std::ceil(1000000.0 / static_cast<double>(sum / count)));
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
