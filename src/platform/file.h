// File-system helpers of the port layer: the store's only way to touch files.
#pragma once

#include <cstddef>
#include <string>

namespace zc::platform {

#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
inline constexpr const char* kTextLineEnd = "\r\n";
#else
inline constexpr char kPathSeparator = '/';
inline constexpr const char* kTextLineEnd = "\n";
#endif

// True when `path` names an existing regular file (symbolic links followed).
bool is_regular_file(const std::string& path);

bool is_directory(const std::string& path);

// Creates one directory level; true when the directory exists afterwards.
bool create_directory(const std::string& path);

enum class ReadResult {
  kOk,
  kCannotOpen,  // missing, or not readable
  kFailed,      // opened, but larger than the limit or a read error
};

// Reads the whole file in binary into `out` (emptied first), at most `max_bytes`.
ReadResult read_file(const std::string& path, std::string& out, size_t max_bytes);

// Writes `size` bytes in binary, replacing any earlier content. False when the
// file cannot be opened or not every byte reached it.
bool write_file(const std::string& path, const void* data, size_t size);

bool remove_file(const std::string& path);

// Renames `from` to `to`, replacing an existing `to`.
bool rename_file(const std::string& from, const std::string& to);

}  // namespace zc::platform
