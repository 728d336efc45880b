#include "platform/named_event.h"

#include <fcntl.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace zc::platform {

namespace {

constexpr mode_t kEventMode = 0666;

// The umask narrowed the creation mode, and other accounts must be able to
// signal: the mode is set on a descriptor of the semaphore's file (never by
// a process-wide umask change, which would reach the files other threads
// create meanwhile). Only a file of our own, and never through a link.
void open_to_every_account(const std::string& name) {
  const std::string file = "/dev/shm/sem." + name;
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
      (st.st_mode & 0777) != kEventMode)
    (void)::fchmod(fd, kEventMode);
  ::close(fd);
}

}  // namespace

NamedEvent::NamedEvent(const std::string& name) {
  sem_t* s = sem_open(("/" + name).c_str(), O_CREAT, kEventMode, 0);
  if (s == SEM_FAILED) return;
  handle_ = s;
  open_to_every_account(name);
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
