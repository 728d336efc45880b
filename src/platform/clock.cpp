// The clock's test seam; the system clocks themselves are in posix/ and win/.
#include "platform/clock.h"

#include <atomic>

namespace zc::platform {
namespace {
std::atomic<ClockSource> g_source{nullptr};
}  // namespace

uint64_t now_us() {
  ClockSource s = g_source.load(std::memory_order_acquire);
  return s ? s() : system_now_us();
}

uint32_t tick_count_ms() {
  ClockSource s = g_source.load(std::memory_order_acquire);
  return s ? static_cast<uint32_t>(s() / 1000u) : system_tick_count_ms();
}

void set_clock_source(ClockSource source) { g_source.store(source, std::memory_order_release); }

}  // namespace zc::platform
