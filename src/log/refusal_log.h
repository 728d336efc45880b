// One log line per kind of refused message and interval: a peer that sends a
// stream of messages failing a sender check must not fill the log, but the
// first of each kind is always seen, with the count of those left out.
#pragma once

#include <atomic>
#include <cstdint>

namespace zc {

inline constexpr uint64_t kRefusalLogIntervalUs = 10'000'000;

class RefusalLog {
 public:
  // True when a line is due at `now_us`; `*suppressed` gets the count of the
  // refusals left out since the last line.
  bool due(uint64_t now_us, uint32_t* suppressed) {
    const uint64_t last = last_us_.load(std::memory_order_relaxed);
    if (logged_.load(std::memory_order_relaxed) && now_us - last < kRefusalLogIntervalUs) {
      skipped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    uint64_t expected = last;
    if (!last_us_.compare_exchange_strong(expected, now_us, std::memory_order_relaxed) &&
        logged_.load(std::memory_order_relaxed)) {
      skipped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    logged_.store(true, std::memory_order_relaxed);
    *suppressed = skipped_.exchange(0, std::memory_order_relaxed);
    return true;
  }

 private:
  std::atomic<uint64_t> last_us_{0};
  std::atomic<bool> logged_{false};
  std::atomic<uint32_t> skipped_{0};
};

}  // namespace zc
