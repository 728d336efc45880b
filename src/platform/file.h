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

// Modes of what the store creates, before the umask narrows them: the owner
// and the group (a console under another account shares it through its group)
// may write, nobody else, whatever the umask.
inline constexpr unsigned kNewDirectoryMode = 0775;
inline constexpr unsigned kNewFileMode = 0664;

// Creates one directory level; true when the directory exists afterwards.
bool create_directory(const std::string& path);

enum class ReadResult {
  kOk,
  kCannotOpen,  // missing, or not readable
  kFailed,      // opened, but larger than the limit or a read error
};

// Reads the whole file in binary into `out` (emptied first), at most `max_bytes`.
ReadResult read_file(const std::string& path, std::string& out, size_t max_bytes);

// Writes `size` bytes in binary, replacing any earlier content as one step: a
// temporary file beside it takes the bytes, reaches the disk and is renamed
// over the target, so a crash leaves the old content or the new, never a cut
// file. A replaced file keeps its mode (never with world-write); a symbolic
// link or anything but a regular file in its place is refused. False when
// not every step succeeded (the target then still holds its old content,
// unless only the final directory sync failed).
bool write_file(const std::string& path, const void* data, size_t size);

// The ending of write_file's temporary files.
inline constexpr const char* kTempSuffix = ".tmp";

// Removes the temporaries of `directory` that an interrupted write_file left
// (their writer gone, or long stale).
void remove_leftover_temporaries(const std::string& directory);

// The steps of write_file, for tests that make one of them fail.
enum class WriteStep { kCreate, kWrite, kSync, kRename, kDirectorySync };
// Test seam: while set, `hook` is asked before each step, and false fails
// that step as the system would. nullptr (the default) restores plain writes.
using WriteStepHook = bool (*)(WriteStep step);
void set_write_step_hook(WriteStepHook hook);

bool remove_file(const std::string& path);

// Renames `from` to `to`, replacing an existing `to`.
bool rename_file(const std::string& from, const std::string& to);

}  // namespace zc::platform
