/*
 * Reads the platform's monotonic clock, or a replacement function held in one atomic pointer that
 * every call loads afresh. Both readers consult that pointer, so a source swapped in applies from
 * the next call on any thread.
 */
#include "platform/clock.h"

#include <atomic>
#include <ctime>

#ifdef _WIN32
#include <windows.h>
#endif

namespace zc::platform {
namespace {
std::atomic<ClockSource> g_source{nullptr};

uint64_t system_now_us() {
#ifdef _WIN32
  static const uint64_t freq = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<uint64_t>(f.QuadPart);
  }();
  LARGE_INTEGER c;
  QueryPerformanceCounter(&c);
  const uint64_t v = static_cast<uint64_t>(c.QuadPart);
  // Whole seconds and the remainder are scaled apart, as v * 1000000 would overflow far sooner: v
  // = 25000000 at freq 10000000 gives 2000000 + 500000 = 2500000.
  return v / freq * 1000000 + v % freq * 1000000 / freq;
#else
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
#endif
}
}  // namespace

uint64_t now_us() {
  ClockSource s = g_source.load(std::memory_order_acquire);
  return s ? s() : system_now_us();
}

uint32_t tick_count_ms() {
#ifdef _WIN32
  // The system's own tick count, unless a test drives the clock.
  if (g_source.load(std::memory_order_acquire) == nullptr) return GetTickCount();
#endif
  return static_cast<uint32_t>(now_us() / 1000u);
}

void set_clock_source(ClockSource source) { g_source.store(source, std::memory_order_release); }

}  // namespace zc::platform
