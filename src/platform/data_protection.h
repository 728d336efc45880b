// The platform's per-user data protection: a secret protected by one account
// can be read back by that account only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zc::platform {

// The protected form of `secret` as printable text (no blanks, "#" or line
// breaks, so it fits an INI value), or nothing when protection is unavailable.
std::optional<std::string> protect_for_user(std::string_view secret);

// The secret behind a text made by protect_for_user, or nothing when `text`
// is not such a text or this account cannot open it.
std::optional<std::string> unprotect_for_user(std::string_view text);

}  // namespace zc::platform
