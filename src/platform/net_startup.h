// Start-up and clean-up of the system's socket library (Winsock on Windows,
// nothing on POSIX). Calls nest: each net_startup() that succeeded is paired
// with one net_cleanup().
#pragma once

namespace zc::platform {

// True when sockets can be used afterwards.
bool net_startup();
void net_cleanup();

}  // namespace zc::platform
