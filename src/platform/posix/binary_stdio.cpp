#include "platform/binary_stdio.h"

namespace zc::platform {

void set_binary_stdio() {}

}  // namespace zc::platform
