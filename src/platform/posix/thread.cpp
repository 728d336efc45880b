#include "platform/thread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <ctime>

namespace zc::platform {

uint32_t current_thread_id() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

LocalTime local_time_now() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  tm parts{};
  time_t secs = tv.tv_sec;
  localtime_r(&secs, &parts);
  return {parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<int>(tv.tv_usec / 1000)};
}

void set_thread_name(const char* name) {
  char buf[16] = {};
  for (int i = 0; i < 15 && name[i]; ++i) buf[i] = name[i];
  pthread_setname_np(pthread_self(), buf);
}

}  // namespace zc::platform
