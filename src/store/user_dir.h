// User names as directory names of the data directory.
#pragma once

#include <string>
#include <string_view>

namespace zc::store {

// A user name names a directory, so it must be one plain path component:
// not empty, not "." or "..", and without "/", "\" or NUL.
bool is_plain_user_name(std::string_view user);

// data directory + user + separator (the data directory ends with one).
std::string make_user_dir(std::string_view data_dir, std::string_view user);

}  // namespace zc::store
