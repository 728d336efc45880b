// Thread and wall-clock helpers of the port layer.
#pragma once

#include <cstdint>

namespace zc::platform {

// The operating system's id of the calling thread (as shown in log lines).
uint32_t current_thread_id();

struct LocalTime {
  int hour, minute, second, millisecond;
};
// The current local wall-clock time of day.
LocalTime local_time_now();

void sleep_ms(uint32_t ms);

// Gives the calling thread a short name for debuggers (best effort, at most
// 15 characters) and marks it as one of the library's own threads.
void set_thread_name(const char* name);
// Whether the calling thread was started by the library (set_thread_name ran on it).
bool is_library_thread();

}  // namespace zc::platform
