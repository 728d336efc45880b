// Uploaded state on disk (--state-dir), so it survives a restart:
//   DIR/cloud.txt                      next application id, last cloud time
//   DIR/users/<user id>/account.txt    user information, logo time, used codes, applications
//   DIR/users/<user id>/logo.png, app-<id>.ini, app-<id>.png
// Values are percent-encoded key=value lines; files are replaced atomically.
#pragma once

#include <cstdint>
#include <string>

#include "cloud_model.h"

namespace zc::devcloud {

struct GlobalState {
  uint64_t next_app_id = 0;
  double last_time = 0;
};

class StateStore {
 public:
  explicit StateStore(std::string dir) : dir_(std::move(dir)) {}

  bool open();  // creates the directory
  bool load_global(GlobalState& out) const;
  bool save_global(const GlobalState& g) const;
  // False when the account has no saved state yet.
  bool load_account(uint32_t user_id, AccountState& out) const;
  bool save_account(uint32_t user_id, const AccountState& s) const;
  // Appends one line to DIR/user-log.txt.
  void append_user_log(const std::string& line) const;

 private:
  std::string user_dir(uint32_t user_id) const;
  std::string dir_;
};

std::string percent_encode(std::string_view s);
std::string percent_decode(std::string_view s);

}  // namespace zc::devcloud
