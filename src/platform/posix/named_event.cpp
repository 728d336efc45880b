#include "platform/named_event.h"

#include <fcntl.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>

namespace zc::platform {

NamedEvent::NamedEvent(const std::string& name) {
  const std::string path = "/" + name;
  // The umask must not take the other accounts' right to signal.
  const mode_t old = umask(0);
  sem_t* s = sem_open(path.c_str(), O_CREAT, 0666, 0);
  umask(old);
  if (s != SEM_FAILED) handle_ = s;
}

NamedEvent::~NamedEvent() {
  if (handle_) sem_close(static_cast<sem_t*>(handle_));
}

void NamedEvent::signal() {
  if (handle_) sem_post(static_cast<sem_t*>(handle_));
}

bool NamedEvent::wait_ms(uint32_t max_ms) {
  if (!handle_) return false;
  sem_t* s = static_cast<sem_t*>(handle_);
  timespec until{};
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += max_ms / 1000;
  until.tv_nsec += static_cast<long>(max_ms % 1000) * 1000000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  int r;
  while ((r = sem_timedwait(s, &until)) != 0 && errno == EINTR) {
  }
  if (r != 0) return false;
  while (sem_trywait(s) == 0) {
  }
  return true;
}

}  // namespace zc::platform
