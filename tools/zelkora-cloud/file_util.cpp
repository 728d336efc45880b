/*
 * Loads and replaces whole files and creates directories with plain POSIX calls, reporting failure
 * through return values. Reading is bounded by the caller's limit, and writing fills a temporary
 * file beside the target before renaming it into place, so someone opening the path finds the old
 * or the new content, not a half-written one. The functions share no state.
 */
#include "file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace zc::devcloud {

std::optional<std::string> read_file(const std::string& path, size_t max, std::string* why) {
  auto fail = [&](std::string reason) -> std::optional<std::string> {
    if (why) *why = std::move(reason);
    return std::nullopt;
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > max) {
    const bool regular = S_ISREG(st.st_mode);
    ::close(fd);
    return fail(regular ? "larger than " + std::to_string(max) + " bytes" : "not a regular file");
  }
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return fail(std::strerror(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // The size seen by fstat is only an early check; the file can grow while it is read, so the
    // limit is applied to the bytes too.
    if (out.size() > max) {
      ::close(fd);
      return fail("larger than " + std::to_string(max) + " bytes");
    }
  }
  ::close(fd);
  return out;
}

bool write_file_atomic(const std::string& path, const std::string& bytes) {
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    // A write may take fewer bytes than offered, so the loop continues from where the last one
    // ended.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      ::unlink(tmp.c_str());
      return false;
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool make_dirs(const std::string& path) {
  if (path.empty()) return false;
  // Creates each prefix in turn: "/a/b" tries "/a", then "/a/b". Starting at 1 skips the leading
  // slash.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    const std::string part = path.substr(0, i);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  // EEXIST is also reported when a plain file has the name, so the final path is checked to be a
  // directory.
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

uint64_t file_mtime_ms(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  // Fractions of a millisecond are cut off: 2 s and 345678901 ns give 2345.
  return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 +
         static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

}  // namespace zc::devcloud
