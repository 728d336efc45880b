#include "platform/thread.h"

#include <chrono>
#include <thread>

namespace zc::platform {

void sleep_ms(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace zc::platform
