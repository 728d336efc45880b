// The system's request that a service program stop: SIGINT or SIGTERM on
// POSIX, Ctrl+C, Ctrl+Break or closing the console on Windows.
#pragma once

namespace zc::platform {

// Takes the request over from the default handling (which ends the process at
// once). Call it before the program starts any thread.
void capture_stop_request();

// Blocks until the request came; capture_stop_request() must have been called.
void wait_for_stop_request();

// Waits up to `timeout_ms` for the request: true once it came (and from then
// on), so that a polling thread also notices when its program quits for itself.
bool wait_for_stop_request(int timeout_ms);

}  // namespace zc::platform
