/*
 * Reports the CPU seconds used by all threads of the process, kernel and user time added together.
 */
#ifdef _WIN32
#include "platform/cpu_time.h"

#include <windows.h>

namespace zc::platform {
namespace {

// FILETIME counts 100-nanosecond units.
double seconds_of(const FILETIME& t) {
  ULARGE_INTEGER v;
  v.LowPart = t.dwLowDateTime;
  v.HighPart = t.dwHighDateTime;
  return double(v.QuadPart) / 1e7;
}

}  // namespace

double process_cpu_seconds() {
  FILETIME created, exited, kernel, user;
  // A failed query returns 0, which a caller cannot tell from no time used.
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
  return seconds_of(kernel) + seconds_of(user);
}

}  // namespace zc::platform
#endif
