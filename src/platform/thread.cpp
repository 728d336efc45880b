#include "platform/thread.h"

#include <chrono>
#include <ctime>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>
#endif

namespace zc::platform {

uint32_t current_thread_id() {
#ifdef _WIN32
  return GetCurrentThreadId();
#else
  return static_cast<uint32_t>(syscall(SYS_gettid));
#endif
}

LocalTime local_time_now() {
#ifdef _WIN32
  SYSTEMTIME st;
  GetLocalTime(&st);
  return {st.wHour, st.wMinute, st.wSecond, st.wMilliseconds};
#else
  timeval tv{};
  gettimeofday(&tv, nullptr);
  tm parts{};
  time_t secs = tv.tv_sec;
  localtime_r(&secs, &parts);
  return {parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<int>(tv.tv_usec / 1000)};
#endif
}

void sleep_ms(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

namespace {
thread_local bool t_library_thread = false;
}  // namespace

bool is_library_thread() { return t_library_thread; }

void set_thread_name(const char* name) {
  t_library_thread = true;
#ifdef _WIN32
  (void)name;
#else
  char buf[16] = {};
  for (int i = 0; i < 15 && name[i]; ++i) buf[i] = name[i];
  pthread_setname_np(pthread_self(), buf);
#endif
}

}  // namespace zc::platform
