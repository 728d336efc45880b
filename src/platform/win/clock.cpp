#include "platform/clock.h"

#include <windows.h>

namespace zc::platform {

uint64_t system_now_us() {
  static const uint64_t freq = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<uint64_t>(f.QuadPart);
  }();
  LARGE_INTEGER c;
  QueryPerformanceCounter(&c);
  const uint64_t v = static_cast<uint64_t>(c.QuadPart);
  return v / freq * 1000000 + v % freq * 1000000 / freq;
}

// The system's own tick count.
uint32_t system_tick_count_ms() { return GetTickCount(); }

}  // namespace zc::platform
