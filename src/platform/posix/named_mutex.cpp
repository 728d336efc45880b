#include "platform/named_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/process_mutex.h"
#include "platform/thread.h"

namespace zc::platform {
namespace {

// How often a bounded wait asks again.
constexpr uint32_t kRetryPauseMs = 5;

int open_lock_file(const std::string& path) {
  // O_NOFOLLOW: the file lives in a directory every account can write to, so
  // a planted symbolic link must not make us open (and chmod) another file.
  const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW;
  int fd = ::open(path.c_str(), flags | O_CREAT, 0666);
  // A file another account created in a sticky directory may refuse O_CREAT
  // (protected_regular); opening it as it is still works.
  if (fd < 0 && errno == EACCES) fd = ::open(path.c_str(), flags);
  if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  // The umask narrowed the creation mode; every account must be able to open
  // it, as with the Windows object's null access-control list.
  if (st.st_uid == ::geteuid() && st.st_nlink == 1 && (st.st_mode & 0777) != 0666) {
    (void)::fchmod(fd, 0666);
  }
  return fd;
}

}  // namespace

// The process mutex orders this process's threads: flock alone does not order
// two threads that share an open file.
NamedMutex::NamedMutex(const std::string& name) : process_mutex_(process_mutex_for(name)) {
  fd_ = open_lock_file("/tmp/" + name + ".lock");
}

NamedMutex::~NamedMutex() {
  if (fd_ >= 0) ::close(fd_);
}

void NamedMutex::lock() {
  process_mutex_.lock();
  if (fd_ < 0) return;
  while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
  }
}

// Neither half is held between attempts, so a bounded waiter never keeps
// this process's other threads out while another process holds the file.
bool NamedMutex::try_lock_for(uint32_t max_ms) {
  // The real clock: a test's injected tick must not stretch this wait.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
  for (;;) {
    if (process_mutex_.try_lock()) {
      if (fd_ < 0) return true;
      int r;
      while ((r = ::flock(fd_, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
      }
      if (r == 0) return true;
      process_mutex_.unlock();
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    sleep_ms(kRetryPauseMs);
  }
}

void NamedMutex::unlock() {
  if (fd_ >= 0) ::flock(fd_, LOCK_UN);
  process_mutex_.unlock();
}

bool NamedMutex::machine_wide() const { return fd_ >= 0; }

}  // namespace zc::platform
