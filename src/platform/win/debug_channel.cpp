#include "platform/debug_channel.h"

#include <windows.h>

namespace zc::platform {

void debug_channel_write(const char* text) { OutputDebugStringA(text); }

}  // namespace zc::platform
