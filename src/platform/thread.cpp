#include "platform/thread.h"

#include <chrono>
#include <thread>

#include "platform/thread_name.h"

namespace zc::platform {

void sleep_ms(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

namespace {
thread_local bool t_library_thread = false;
}  // namespace

bool is_library_thread() { return t_library_thread; }

void set_thread_name(const char* name) {
  t_library_thread = true;
  name_os_thread(name);
}

}  // namespace zc::platform
