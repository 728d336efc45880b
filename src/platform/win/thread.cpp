/*
 * Thread id and local time of day come straight from Win32; naming a thread does nothing here.
 */
#include "platform/thread.h"

#include <windows.h>

#include <ctime>

namespace zc::platform {

uint32_t current_thread_id() { return GetCurrentThreadId(); }

LocalTime local_time_now() {
  SYSTEMTIME st;
  GetLocalTime(&st);
  return {st.wHour, st.wMinute, st.wSecond, st.wMilliseconds};
}

void set_thread_name(const char* name) { (void)name; }

}  // namespace zc::platform
