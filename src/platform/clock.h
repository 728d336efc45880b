// Monotonic clocks of the port layer.
#pragma once

#include <cstdint>

namespace zc::platform {

// Microseconds of a monotonic clock (the performance counter on Windows).
uint64_t now_us();

// Milliseconds of the same clock truncated to 32 bits: wraps every ~49.7 days,
// like the Windows tick count, so compare ticks only through ticks_since().
uint32_t tick_count_ms();

// Milliseconds from `then` to `now`, correct across one wrap of the counter.
inline uint32_t ticks_since(uint32_t now, uint32_t then) { return now - then; }

// The system's clocks themselves, whatever the seam below says: for a test's
// clock that runs off the real one.
uint64_t system_now_us();
uint32_t system_tick_count_ms();

// Test seam: while set, now_us() (and so tick_count_ms()) returns what the
// function returns. Pass nullptr to go back to the real clock.
using ClockSource = uint64_t (*)();
void set_clock_source(ClockSource source);

}  // namespace zc::platform
