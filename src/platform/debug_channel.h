// The platform's debugger output channel (the system log on POSIX).
#pragma once

namespace zc::platform {

void debug_channel_write(const char* text);

}  // namespace zc::platform
