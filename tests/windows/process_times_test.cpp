/*
 * Keeps the processor busy for about 300 ms between two readings, then expects user time to have
 * grown and system time not to have fallen.
 */
#include "platform/process_times.h"

#include <gtest/gtest.h>

#include "platform/clock.h"

namespace zc::platform {
namespace {

TEST(ProcessTimes, BusyWorkShowsAsUserTime) {
  ProcessTimes before, after;
  ASSERT_TRUE(process_cpu_times(&before));
  volatile uint64_t x = 1;
  const uint64_t until = now_us() + 300000;
  while (now_us() < until) x = x * 6364136223846793005ULL + 1;
  ASSERT_TRUE(process_cpu_times(&after));
  EXPECT_GT(after.user_us, before.user_us);
  EXPECT_GE(after.system_us, before.system_us);
}

}  // namespace
}  // namespace zc::platform
