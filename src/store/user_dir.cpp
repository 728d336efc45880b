/*
 * Checks user names and builds their directory paths.
 */
#include "store/user_dir.h"

#include "platform/file.h"

namespace zc::store {

bool is_plain_user_name(std::string_view user) {
  // The explicit length 3 keeps the NUL in the set, which would otherwise end after the backslash.
  return !user.empty() && user != "." && user != ".." &&
         user.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::string make_user_dir(std::string_view data_dir, std::string_view user) {
  std::string dir(data_dir);
  dir.append(user);
  dir += platform::kPathSeparator;
  return dir;
}

}  // namespace zc::store
