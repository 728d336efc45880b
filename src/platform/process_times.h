// CPU time of the calling process, for the tools' load figures.
#pragma once

#include <cstdint>

namespace zc::platform {

struct ProcessTimes {
  uint64_t user_us = 0;
  uint64_t system_us = 0;
};

// The user and kernel CPU time the process has used so far; false when the
// system cannot tell (the fields are then zero).
bool process_cpu_times(ProcessTimes* out);

}  // namespace zc::platform
