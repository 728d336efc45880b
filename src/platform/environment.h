// The process environment, as the tools set it for the library they load.
#pragma once

namespace zc::platform {

// Sets (or replaces) variable `name`; false when the system refused.
bool set_environment(const char* name, const char* value);

}  // namespace zc::platform
