#include "platform/environment.h"

#include <cstdlib>

namespace zc::platform {

bool set_environment(const char* name, const char* value) { return setenv(name, value, 1) == 0; }

}  // namespace zc::platform
