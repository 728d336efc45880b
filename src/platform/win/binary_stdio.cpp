#include "platform/binary_stdio.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>

namespace zc::platform {

void set_binary_stdio() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
}

bool stderr_is_terminal() { return _isatty(_fileno(stderr)) != 0; }

}  // namespace zc::platform
