// The system's own error texts.
#pragma once

#include <string>

namespace zc::platform {

// The calling thread's last system error number (errno, or GetLastError()).
int last_system_error();

// The system's message for error number `err`, without a trailing newline.
std::string system_error_text(int err);

}  // namespace zc::platform
