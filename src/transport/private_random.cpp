#include "transport/private_random.h"

#include <mutex>
#include <random>

#include "platform/clock.h"

namespace zc::transport {

uint32_t private_random() {
  static std::mutex lock;
  // Seeded once from the system's entropy and the clock: two processes that
  // start in the same microsecond still draw apart.
  static std::mt19937_64 generator = [] {
    std::random_device rd;
    std::seed_seq seed{rd(), rd(), rd(), static_cast<unsigned>(platform::now_us())};
    return std::mt19937_64(seed);
  }();
  std::lock_guard<std::mutex> hold(lock);
  return static_cast<uint32_t>(generator());
}

}  // namespace zc::transport
