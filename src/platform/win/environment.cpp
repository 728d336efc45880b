#include "platform/environment.h"

#include <cstdlib>

namespace zc::platform {

// _putenv_s sets the C runtime's copy and the process environment block, so
// the library reads the value whichever of the two it asks.
bool set_environment(const char* name, const char* value) { return _putenv_s(name, value) == 0; }

}  // namespace zc::platform
