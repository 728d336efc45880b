#include "store/last_user.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "log/debug_log.h"
#include "platform/data_protection.h"
#include "platform/file.h"
#include "store/ini_file.h"

namespace zc::store {
namespace {

constexpr const char* kLastUserFile = "config.ini";

void copy_cut(char* out, const std::string& text) {
  if (!out) return;
  // `out` needs room for kLastUserTextMax + 1 bytes; longer text is cut.
  const size_t n = std::min(text.size(), kLastUserTextMax);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

}  // namespace

void save_last_user(const std::string& data_dir, const std::string& user,
                    const std::string& password) {
  std::string protected_text;
  if (!password.empty()) {
    std::optional<std::string> p = platform::protect_for_user(password);
    if (p) {
      protected_text = std::move(*p);
    } else {
      // The text stays empty here, and writing it below also replaces a password remembered
      // earlier.
      debug_log("save_last_user: the password cannot be protected and is not remembered\n");
    }
  }
  CIniFile doc(data_dir + kLastUserFile);
  // Loading first keeps the file's other keys, because save rewrites the whole document.
  doc.load();
  doc.put_string("setup", "user", user);
  doc.put_string("setup", "passwd", protected_text);
  doc.save();
}

LastUser read_last_user(const std::string& data_dir) {
  platform::remove_leftover_temporaries(data_dir);
  CIniFile doc(data_dir + kLastUserFile);
  doc.load();
  LastUser out;
  out.user = doc.get_string("setup", "user", "");
  std::string stored = doc.get_string("setup", "passwd", "");
  std::optional<std::string> clear = platform::unprotect_for_user(stored);
  out.password = clear ? std::move(*clear) : std::move(stored);
  return out;
}

void request_last_user_logined(const char* data_dir, char* user, char* password) {
  // A null directory gives two empty strings.
  LastUser last = data_dir ? read_last_user(data_dir) : LastUser{};
  copy_cut(user, last.user);
  copy_cut(password, last.password);
}

}  // namespace zc::store
