#include "platform/binary_stdio.h"

#include <unistd.h>

namespace zc::platform {

void set_binary_stdio() {}

bool stderr_is_terminal() { return isatty(2) == 1; }

}  // namespace zc::platform
