// Drives the port layer's clock from a test.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/clock.h"

namespace zc::test {

// Replaces the platform clock with one process-wide counter while an instance lives, so time
// stands still until advance() adds microseconds; constructing resets the shared value and
// destroying uninstalls the source, so instances must not overlap.
class FakeClock {
 public:
  explicit FakeClock(uint64_t start_us = 1000000) {
    now().store(start_us);
    zc::platform::set_clock_source(&read);
  }
  ~FakeClock() { zc::platform::set_clock_source(nullptr); }
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  void advance(uint64_t us) { now().fetch_add(us); }

 private:
  static std::atomic<uint64_t>& now() {
    static std::atomic<uint64_t> value{0};
    return value;
  }
  static uint64_t read() { return now().load(); }
};

}  // namespace zc::test
