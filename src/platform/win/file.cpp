// Win32 form of the file helpers: byte paths in the ANSI code page, as the
// host passes them.
#include "platform/file.h"

#include <windows.h>

#include <atomic>
#include <cstdlib>

#include "platform/notice.h"

namespace zc::platform {
namespace {

std::atomic<WriteStepHook> g_step_hook{nullptr};
std::atomic<unsigned> g_temp_counter{0};

constexpr int kTempNameAttempts = 16;
// A swap refused by a sharing violation is tried again for about a second.
constexpr int kSwapAttempts = 20;
constexpr DWORD kSwapPauseMs = 50;
// A temporary whose writer is gone, or that is older than this, is a leftover.
constexpr ULONGLONG kLeftoverAge100ns = 600ull * 10'000'000ull;

bool step_allowed(WriteStep step) {
  const WriteStepHook hook = g_step_hook.load(std::memory_order_acquire);
  if (!hook || hook(step)) return true;
  SetLastError(step == WriteStep::kWrite ? ERROR_DISK_FULL : ERROR_WRITE_FAULT);
  return false;
}

ULONGLONG to_u64(const FILETIME& t) {
  return (static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// The process id of a temporary name of ours ("<name>.~<pid>.<n>.tmp"), or 0.
DWORD temp_writer(const std::string& name) {
  const size_t mark = name.rfind(".~");
  if (mark == std::string::npos) return 0;
  char* end = nullptr;
  const unsigned long pid = std::strtoul(name.c_str() + mark + 2, &end, 10);
  return pid > 0 && end && *end == '.' ? static_cast<DWORD>(pid) : 0;
}

bool process_alive(DWORD pid) {
  const HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!p) return GetLastError() != ERROR_INVALID_PARAMETER;  // denied: someone's live process
  DWORD code = 0;
  const bool running = GetExitCodeProcess(p, &code) && code == STILL_ACTIVE;
  CloseHandle(p);
  return running;
}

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

// The bytes go to a new file beside the target, reach the disk, and only then
// replace the target: ReplaceFile keeps the old file's access list and
// attributes, MoveFileEx places a first one. A reader or a scanner holding
// the target open makes the swap fail for a moment, so it is retried briefly.
bool write_file(const std::string& path, const void* data, size_t size) {
  if (path.empty()) return false;
  const DWORD a = attributes(path);
  const bool replacing = a != INVALID_FILE_ATTRIBUTES;
  if (replacing && (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    platform_notice("write %s refused: it is a link", path.c_str());
    return false;
  }
  if (replacing && (a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) return false;
  std::string temp;
  Handle f{INVALID_HANDLE_VALUE};
  for (int attempt = 0; attempt < kTempNameAttempts && f.h == INVALID_HANDLE_VALUE; ++attempt) {
    if (!step_allowed(WriteStep::kCreate)) return false;
    temp = path + ".~" + std::to_string(GetCurrentProcessId()) + "." +
           std::to_string(g_temp_counter.fetch_add(1)) + kTempSuffix;
    f.h = CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                      nullptr);
    if (f.h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) return false;
  }
  if (f.h == INVALID_HANDLE_VALUE) return false;
  bool ok = true;
  const char* p = static_cast<const char*>(data);
  for (size_t left = size; ok && left > 0;) {
    const DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    DWORD n = 0;
    ok = step_allowed(WriteStep::kWrite) && WriteFile(f.h, p, chunk, &n, nullptr) && n != 0;
    p += n;
    left -= n;
  }
  ok = ok && step_allowed(WriteStep::kSync) && FlushFileBuffers(f.h);
  const HANDLE h = f.h;
  f.h = INVALID_HANDLE_VALUE;
  ok = CloseHandle(h) != 0 && ok;
  ok = ok && step_allowed(WriteStep::kRename);
  for (int attempt = 0; ok; ++attempt) {
    const bool swapped = replacing
                             ? ReplaceFileA(path.c_str(), temp.c_str(), nullptr,
                                            REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr) != 0
                             : MoveFileExA(temp.c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH) != 0;
    if (swapped) return step_allowed(WriteStep::kDirectorySync);
    const DWORD e = GetLastError();
    if ((e != ERROR_SHARING_VIOLATION && e != ERROR_ACCESS_DENIED &&
         e != ERROR_UNABLE_TO_REMOVE_REPLACED) ||
        attempt + 1 >= kSwapAttempts)
      break;
    Sleep(kSwapPauseMs);
  }
  DeleteFileA(temp.c_str());
  return false;
}

void remove_leftover_temporaries(const std::string& directory) {
  if (directory.empty()) return;
  const std::string prefix =
      directory.back() == kPathSeparator ? directory : directory + kPathSeparator;
  WIN32_FIND_DATAA found{};
  const HANDLE find = FindFirstFileA((prefix + "*" + kTempSuffix).c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return;
  FILETIME now_ft{};
  GetSystemTimeAsFileTime(&now_ft);
  const ULONGLONG now = to_u64(now_ft);
  do {
    if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
      continue;
    const DWORD writer = temp_writer(found.cFileName);
    if (writer == 0) continue;
    const bool stale = now - to_u64(found.ftLastWriteTime) > kLeftoverAge100ns;
    if ((writer != GetCurrentProcessId() && !process_alive(writer)) || stale) {
      const std::string path = prefix + found.cFileName;
      if (DeleteFileA(path.c_str()))
        platform_notice("removed %s, left over by an interrupted save", path.c_str());
    }
  } while (FindNextFileA(find, &found));
  FindClose(find);
}

bool remove_file(const std::string& path) {
  return !path.empty() && DeleteFileA(path.c_str()) != 0;
}

void set_write_step_hook(WriteStepHook hook) { g_step_hook.store(hook, std::memory_order_release); }

bool rename_file(const std::string& from, const std::string& to) {
  if (from.empty() || to.empty()) return false;
  return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

}  // namespace zc::platform
