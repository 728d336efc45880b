// The operating system's part of set_thread_name (posix/ or win/).
#pragma once

namespace zc::platform {

// Names the calling thread for debuggers (best effort, at most 15 characters).
void name_os_thread(const char* name);

}  // namespace zc::platform
