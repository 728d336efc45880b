// The accounts file: users, passwords, one-time codes, account settings and
// published applications. Format (documented in README.md):
//
//   [account alice]
//   password = alice-secret
//   code = 700001 ALICE-ONE-TIME-1
//   product = ...            (also company, contact, phone, email)
//   logo = alice-logo.png    (relative to the accounts file)
//   app = 5001 | Notepad | srv01 | Office PC [| settings.ini [| icon.png]]
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "protocol/msg_cloud_types.h"

namespace zc::devcloud {

struct OneTimeCode {
  uint32_t id = 0;
  std::string code;
};

// An application as the accounts file publishes it: on the server-side machine
// named by its finger and name.
struct FileApp {
  uint64_t id = 0;
  std::string name;
  std::string finger, machine_name;
  std::string settings, icon;  // file contents
};

struct AccountDef {
  std::string name;
  std::string password;
  uint32_t user_id = 0;
  bool disabled = false;
  std::vector<OneTimeCode> codes;
  protocol::cloud_side::UserInfoTexts info;
  std::string logo;
  double logo_time = 0;  // the logo file's modification time, as a cloud time
  std::vector<FileApp> apps;
};

struct AccountsFile {
  std::vector<AccountDef> accounts;
};

// Parses the file; on failure returns false with "line N: reason" in `error`.
bool load_accounts(const std::string& path, AccountsFile& out, std::string& error);
bool parse_accounts(const std::string& text, const std::string& base_dir, AccountsFile& out,
                    std::string& error);

}  // namespace zc::devcloud
