// POSIX form of the file helpers.
#include "platform/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform/notice.h"

namespace zc::platform {
namespace {

std::atomic<WriteStepHook> g_step_hook{nullptr};
std::atomic<unsigned> g_temp_counter{0};

// A temporary whose writer is gone, or that is older than this, is a leftover.
constexpr time_t kLeftoverAgeSeconds = 600;
constexpr int kTempNameAttempts = 16;

// False when the test seam fails `step`; errno then reads as the system's own
// failure would.
bool step_allowed(WriteStep step) {
  const WriteStepHook hook = g_step_hook.load(std::memory_order_acquire);
  if (!hook || hook(step)) return true;
  errno = step == WriteStep::kWrite ? ENOSPC : EIO;
  return false;
}

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// "<name>.~<pid>.<n>.tmp": the writer's process id tells a leftover of a
// crashed writer from a file being written now.
std::string temp_path_for(const std::string& path) {
  return path + ".~" + std::to_string(::getpid()) + "." +
         std::to_string(g_temp_counter.fetch_add(1)) + kTempSuffix;
}

bool write_all(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  for (size_t left = size; left > 0;) {
    if (!step_allowed(WriteStep::kWrite)) return false;
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// The process id of a temporary name of ours, or 0.
pid_t temp_writer(const std::string& name) {
  const std::string suffix = kTempSuffix;
  if (name.size() <= suffix.size() ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
    return 0;
  const size_t mark = name.rfind(".~");
  if (mark == std::string::npos) return 0;
  char* end = nullptr;
  const long pid = std::strtol(name.c_str() + mark + 2, &end, 10);
  return pid > 0 && end && *end == '.' ? static_cast<pid_t>(pid) : 0;
}

}  // namespace

void set_write_step_hook(WriteStepHook hook) { g_step_hook.store(hook, std::memory_order_release); }

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// 0775: the umask narrows it further, and no account outside the owner and
// the group can ever write into the store, whatever the umask.
bool create_directory(const std::string& path) {
  if (path.empty()) return false;
  ::mkdir(path.c_str(), kNewDirectoryMode);
  return is_directory(path);
}

// Opened without blocking and checked to be a regular file: a FIFO in its
// place would otherwise block the open, with the store's lock held, until
// some writer came. A symbolic link is not followed. Anything but a regular
// file is a failed read.
ReadResult read_file(const std::string& path, std::string& out, size_t max_bytes) {
  out.clear();
  if (path.empty()) return ReadResult::kCannotOpen;
  Fd f{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW)};
  if (f.fd < 0) {
    if (errno != ELOOP) return ReadResult::kCannotOpen;
    platform_notice("read %s refused: it is a symbolic link", path.c_str());
    return ReadResult::kFailed;
  }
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

// The bytes go to a new file beside the target, reach the disk, and only then
// replace the target by a rename: a crash or a full disk at any step leaves
// either the old file or the new one, never a cut one. The replacement keeps
// the old file's owner (where allowed) and mode, less any world-write bit.
bool write_file(const std::string& path, const void* data, size_t size) {
  if (path.empty()) return false;
  struct stat old {};
  const bool replacing = ::lstat(path.c_str(), &old) == 0;
  if (replacing && S_ISLNK(old.st_mode)) {
    platform_notice("write %s refused: it is a symbolic link", path.c_str());
    return false;
  }
  if (replacing && !S_ISREG(old.st_mode)) return false;

  std::string temp;
  Fd f{-1};
  for (int attempt = 0; attempt < kTempNameAttempts && f.fd < 0; ++attempt) {
    if (!step_allowed(WriteStep::kCreate)) return false;
    temp = temp_path_for(path);
    f.fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  replacing ? 0600 : kNewFileMode);
    if (f.fd < 0 && errno != EEXIST) return false;
  }
  if (f.fd < 0) return false;
  bool ok = true;
  if (replacing) {
    // Another account's file keeps its owner only for a privileged writer;
    // its group is kept wherever this account belongs to it.
    if (::fchown(f.fd, old.st_uid, old.st_gid) != 0) (void)::fchown(f.fd, (uid_t)-1, old.st_gid);
    ok = ::fchmod(f.fd, old.st_mode & 0777 & ~static_cast<mode_t>(S_IWOTH)) == 0;
  }
  ok = ok && write_all(f.fd, data, size);
  ok = ok && step_allowed(WriteStep::kSync) && ::fsync(f.fd) == 0;
  const int fd = f.fd;
  f.fd = -1;
  ok = ::close(fd) == 0 && ok;
  ok = ok && step_allowed(WriteStep::kRename) && ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  // The rename itself reaches the disk only with its directory.
  Fd dir{::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (!step_allowed(WriteStep::kDirectorySync) || dir.fd < 0 || ::fsync(dir.fd) != 0) {
    platform_notice("write %s: its directory could not be synced", path.c_str());
    return false;
  }
  return true;
}

void remove_leftover_temporaries(const std::string& directory) {
  if (directory.empty()) return;
  DIR* d = ::opendir(directory.c_str());
  if (!d) return;
  const std::string prefix =
      directory.back() == kPathSeparator ? directory : directory + kPathSeparator;
  const time_t now = std::time(nullptr);
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    const pid_t writer = temp_writer(name);
    if (writer == 0) continue;
    struct stat st {};
    const std::string path = prefix + name;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const bool writer_gone = writer != ::getpid() && ::kill(writer, 0) != 0 && errno == ESRCH;
    if (writer_gone || now - st.st_mtime > kLeftoverAgeSeconds) {
      if (::unlink(path.c_str()) == 0)
        platform_notice("removed %s, left over by an interrupted save", path.c_str());
    }
  }
  ::closedir(d);
}

bool remove_file(const std::string& path) {
  return !path.empty() && std::remove(path.c_str()) == 0;
}

bool rename_file(const std::string& from, const std::string& to) {
  return !from.empty() && !to.empty() && std::rename(from.c_str(), to.c_str()) == 0;
}

}  // namespace zc::platform
