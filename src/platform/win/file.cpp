// Win32 form of the file helpers: byte paths in the ANSI code page, as the
// host passes them.
#include "platform/file.h"

#include <windows.h>

namespace zc::platform {
namespace {

struct Handle {
  HANDLE h;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

DWORD attributes(const std::string& path) {
  return path.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesA(path.c_str());
}

// A device ("CON", "NUL", a named pipe) opens like a file; only disk files count.
bool is_disk_file(HANDLE h) { return GetFileType(h) == FILE_TYPE_DISK; }

}  // namespace

bool is_regular_file(const std::string& path) {
  const DWORD a = attributes(path);
  return a != INVALID_FILE_ATTRIBUTES &&
         (a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

bool is_directory(const std::string& path) {
  const DWORD a = attributes(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool create_directory(const std::string& path) {
  if (path.empty()) return false;
  CreateDirectoryA(path.c_str(), nullptr);
  return is_directory(path);
}

ReadResult read_file(const std::string& path, std::string& out, size_t max_bytes) {
  out.clear();
  if (path.empty()) return ReadResult::kCannotOpen;
  // Shared for writing and deletion: another program may be replacing it.
  Handle f{CreateFileA(path.c_str(), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (f.h == INVALID_HANDLE_VALUE) return ReadResult::kCannotOpen;
  LARGE_INTEGER size{};
  if (!is_disk_file(f.h) || !GetFileSizeEx(f.h, &size) || size.QuadPart < 0 ||
      static_cast<unsigned long long>(size.QuadPart) > max_bytes)
    return ReadResult::kFailed;
  char chunk[16384];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(f.h, chunk, sizeof chunk, &n, nullptr) || n > max_bytes - out.size()) {
      out.clear();
      return ReadResult::kFailed;
    }
    if (n == 0) break;
    out.append(chunk, n);
  }
  return ReadResult::kOk;
}

// Refuses a target that is not a disk file: opened without truncating,
// checked, and only then truncated.
bool write_file(const std::string& path, const void* data, size_t size) {
  if (path.empty()) return false;
  Handle f{CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (f.h == INVALID_HANDLE_VALUE) return false;
  if (!is_disk_file(f.h) || !SetEndOfFile(f.h)) return false;
  const char* p = static_cast<const char*>(data);
  for (size_t left = size; left > 0;) {
    const DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    DWORD n = 0;
    if (!WriteFile(f.h, p, chunk, &n, nullptr) || n == 0) return false;
    p += n;
    left -= n;
  }
  const HANDLE h = f.h;
  f.h = INVALID_HANDLE_VALUE;
  return CloseHandle(h) != 0;
}

bool remove_file(const std::string& path) {
  return !path.empty() && DeleteFileA(path.c_str()) != 0;
}

bool rename_file(const std::string& from, const std::string& to) {
  if (from.empty() || to.empty()) return false;
  return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

}  // namespace zc::platform
