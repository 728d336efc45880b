#include "platform/stop_request.h"

#include <pthread.h>
#include <signal.h>

namespace zc::platform {
namespace {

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
}

}  // namespace zc::platform
