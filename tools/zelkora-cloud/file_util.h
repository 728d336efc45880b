// Small whole-file helpers for the accounts file and the state directory.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace zc::devcloud {

// The file's bytes, or nothing when it is missing, not a regular file or larger
// than `max`; `why` (when given) then says which, with the system's reason.
std::optional<std::string> read_file(const std::string& path, size_t max,
                                     std::string* why = nullptr);
// Writes through a temporary file and a rename, mode 0600; false on any failure.
bool write_file_atomic(const std::string& path, const std::string& bytes);
// Creates the directory (and its parents) with mode 0700 when missing.
bool make_dirs(const std::string& path);
// Modification time in Unix milliseconds, or 0.
uint64_t file_mtime_ms(const std::string& path);

}  // namespace zc::devcloud
