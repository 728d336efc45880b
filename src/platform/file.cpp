#include "platform/file.h"

#include <sys/stat.h>

#include <cstdio>
#include <memory>

#ifdef _WIN32
#include <direct.h>
#include <windows.h>
#endif

namespace zc::platform {
namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace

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
#ifdef _WIN32
  _mkdir(path.c_str());
#else
  ::mkdir(path.c_str(), 0777);
#endif
  return is_directory(path);
}

ReadResult read_file(const std::string& path, std::string& out, size_t max_bytes) {
  out.clear();
  if (path.empty()) return ReadResult::kCannotOpen;
  FilePtr f(std::fopen(path.c_str(), "rb"));
  if (!f) return ReadResult::kCannotOpen;
  char chunk[16384];
  for (;;) {
    size_t n = std::fread(chunk, 1, sizeof chunk, f.get());
    // The subtraction cannot wrap, as out never exceeds max_bytes. With a limit of 20000, a first
    // full chunk leaves room for 3616 bytes.
    if (n > max_bytes - out.size()) {
      out.clear();
      return ReadResult::kFailed;
    }
    out.append(chunk, n);
    // A short count means end of file or an error; ferror below tells which.
    if (n < sizeof chunk) break;
  }
  if (std::ferror(f.get())) {
    out.clear();
    return ReadResult::kFailed;
  }
  return ReadResult::kOk;
}

bool write_file(const std::string& path, const void* data, size_t size) {
  if (path.empty()) return false;
  std::FILE* raw = std::fopen(path.c_str(), "wb");
  if (!raw) return false;
  bool ok = size == 0 || std::fwrite(data, 1, size, raw) == size;
  ok = std::fflush(raw) == 0 && ok;
  return std::fclose(raw) == 0 && ok;
}

bool remove_file(const std::string& path) {
  return !path.empty() && std::remove(path.c_str()) == 0;
}

bool rename_file(const std::string& from, const std::string& to) {
  if (from.empty() || to.empty()) return false;
#ifdef _WIN32
  // The flag gives Windows the replacing behaviour that POSIX rename has by itself.
  return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
#else
  return std::rename(from.c_str(), to.c_str()) == 0;
#endif
}

}  // namespace zc::platform
