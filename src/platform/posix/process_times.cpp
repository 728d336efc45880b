#include "platform/process_times.h"

#include <sys/resource.h>

namespace zc::platform {

bool process_cpu_times(ProcessTimes* out) {
  *out = {};
  rusage ru{};
  if (getrusage(RUSAGE_SELF, &ru) != 0) return false;
  out->user_us = static_cast<uint64_t>(ru.ru_utime.tv_sec) * 1000000u +
                 static_cast<uint64_t>(ru.ru_utime.tv_usec);
  out->system_us = static_cast<uint64_t>(ru.ru_stime.tv_sec) * 1000000u +
                   static_cast<uint64_t>(ru.ru_stime.tv_usec);
  return true;
}

}  // namespace zc::platform
