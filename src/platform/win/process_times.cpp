/*
 * Reports the process's user and kernel CPU time separately, in microseconds.
 */
#include "platform/process_times.h"

#include <windows.h>

namespace zc::platform {
namespace {

// FILETIME counts 100-ns units.
uint64_t to_us(const FILETIME& t) {
  // The high half is widened before the shift, which 32 bits could not hold; division truncates,
  // so 25 units give 2.
  return ((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 10u;
}

}  // namespace

bool process_cpu_times(ProcessTimes* out) {
  *out = {};
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return false;
  out->user_us = to_us(user);
  out->system_us = to_us(kernel);
  return true;
}

}  // namespace zc::platform
