/*
 * Adds user and system time from getrusage, seconds and microseconds apart, and gives 0 if the
 * call fails.
 */
#ifndef _WIN32
#include "platform/cpu_time.h"

#include <sys/resource.h>

namespace zc::platform {

double process_cpu_seconds() {
  rusage ru{};
  if (getrusage(RUSAGE_SELF, &ru) != 0) return 0;
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

}  // namespace zc::platform
#endif
