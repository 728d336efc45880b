#include "transport/private_random.h"

#include <mutex>
#include <random>

#include "transport/port_timer.h"

namespace zc::transport {

uint32_t private_random() {
  static std::mutex lock;
  // Seeded once from the system's entropy and the clock: two processes that
  // start in the same microsecond still draw apart.
  static std::mt19937 generator(std::random_device{}() ^
                                static_cast<uint32_t>(CPortTimer::now_us()));
  std::lock_guard<std::mutex> hold(lock);
  return static_cast<uint32_t>(generator());
}

}  // namespace zc::transport
