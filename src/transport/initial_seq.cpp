/*
 * Draws starting sequence numbers from one process-wide generator, seeded on first use and then
 * advanced under a mutex.
 */
#include "transport/initial_seq.h"

#include <mutex>
#include <random>

#include "platform/clock.h"
#include "transport/seq_numbers.h"

namespace zc::transport {

int32_t random_isn() {
  static std::mutex lock;
  static std::mt19937_64 gen = [] {
    std::random_device rd;
    std::seed_seq seed{rd(), rd(), rd(), static_cast<unsigned>(platform::now_us())};
    return std::mt19937_64(seed);
  }();
  std::lock_guard<std::mutex> guard(lock);
  // Masking keeps the low 31 bits, so the result is never negative and stays uniform.
  return static_cast<int32_t>(gen() & static_cast<uint64_t>(kMaxSeqNo));
}

}  // namespace zc::transport
