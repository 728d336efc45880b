#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

namespace zc::platform {

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool create_directory(const std::string& path) {
  if (path.empty()) return false;
  ::mkdir(path.c_str(), 0777);
  return is_directory(path);
}

namespace {

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// Opened without blocking and checked to be a regular file: a FIFO (or a link
// to one) in its place would otherwise block the open, with the store's lock
// held, until some writer came. Anything but a regular file is a failed read.
ReadResult read_file(const std::string& path, std::string& out, size_t max_bytes) {
  out.clear();
  if (path.empty()) return ReadResult::kCannotOpen;
  Fd f{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  if (f.fd < 0) return ReadResult::kCannotOpen;
  struct stat st {};
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<unsigned long long>(st.st_size) > max_bytes)
    return ReadResult::kFailed;
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::read(f.fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || static_cast<size_t>(n) > max_bytes - out.size()) {
      out.clear();
      return ReadResult::kFailed;
    }
    if (n == 0) break;
    out.append(chunk, static_cast<size_t>(n));
  }
  return ReadResult::kOk;
}

// Refuses a target that is not a regular file: opened without truncating and
// without blocking, checked, and only then truncated.
bool write_file(const std::string& path, const void* data, size_t size) {
  if (path.empty()) return false;
  Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666)};
  if (f.fd < 0) return false;
  struct stat st {};
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (::ftruncate(f.fd, 0) != 0) return false;
  const char* p = static_cast<const char*>(data);
  for (size_t left = size; left > 0;) {
    const ssize_t n = ::write(f.fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  const int fd = f.fd;
  f.fd = -1;
  return ::close(fd) == 0;
}

bool remove_file(const std::string& path) {
  return !path.empty() && std::remove(path.c_str()) == 0;
}

bool rename_file(const std::string& from, const std::string& to) {
  if (from.empty() || to.empty()) return false;
  return std::rename(from.c_str(), to.c_str()) == 0;
}

}  // namespace zc::platform
