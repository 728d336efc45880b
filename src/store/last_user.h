// "config.ini" of the data directory: the user who logged in last and, when
// remembered, that user's password in protected form.
#pragma once

#include <string>

namespace zc::store {

// Longest user name and password the host's buffers take (33 bytes with the NUL).
inline constexpr size_t kLastUserTextMax = 32;

// Writes [setup] user and passwd, keeping the file's other keys. An empty
// password forgets the remembered one; a password that cannot be protected
// is not remembered either (it never reaches the disk in the clear).
void save_last_user(const std::string& data_dir, const std::string& user,
                    const std::string& password);

struct LastUser {
  std::string user;
  std::string password;
};

// Reads the record back; a passwd that is not in our protected form is
// returned as it stands (a password stored in the clear).
LastUser read_last_user(const std::string& data_dir);

// request_last_user_logined: each text cut to 32 bytes and terminated; a
// null buffer is skipped.
void request_last_user_logined(const char* data_dir, char* user, char* password);

}  // namespace zc::store
