// Names of the library's status values and last errors, as the host prints
// them beside the numbers.
#pragma once

#include <string>

namespace zc::host {

// One word each (hyphenated), e.g. "logged-in"; "unknown" for other values.
const char* status_name(int status);
// "none", the library's own failures ("dispatcher-unreachable") and the
// cloud's codes the library knows ("wrong-password"); "cloud-error" for other
// cloud codes.
const char* error_name(int error);
// "N (name)" for the error line on standard error.
std::string with_name(int value, const char* name);

}  // namespace zc::host
