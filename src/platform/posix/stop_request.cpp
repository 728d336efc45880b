#include "platform/stop_request.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <ctime>

namespace zc::platform {
namespace {

std::atomic<bool> g_stopped{false};

sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void capture_stop_request() {
  // Blocked here, the signals stay pending for sigwait in every thread started later.
  const sigset_t set = stop_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void wait_for_stop_request() {
  const sigset_t set = stop_set();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  g_stopped = true;
}

bool wait_for_stop_request(int timeout_ms) {
  if (g_stopped) return true;
  const sigset_t set = stop_set();
  timespec wait{timeout_ms / 1000, static_cast<long>(timeout_ms % 1000) * 1000000L};
  for (;;) {
    const int sig = sigtimedwait(&set, nullptr, &wait);
    if (sig == SIGINT || sig == SIGTERM) {
      g_stopped = true;
      return true;
    }
    // Another signal cuts the wait short: wait again (each such signal restarts it).
    if (sig < 0 && errno == EINTR) continue;
    return false;
  }
}

}  // namespace zc::platform
