#include "platform/clock.h"

#include <ctime>

namespace zc::platform {

uint64_t system_now_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

uint32_t system_tick_count_ms() { return static_cast<uint32_t>(system_now_us() / 1000u); }

}  // namespace zc::platform
