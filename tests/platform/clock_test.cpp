/*
 * Checks the 32-bit millisecond tick count, above all across its wrap, and that the real
 * microsecond clock never runs backwards. A fake clock stands in where exact readings are needed
 * and is removed after each such test.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace zc::platform {
namespace {

uint64_t g_fake_us = 0;
uint64_t fake_clock() { return g_fake_us; }

struct FakeClock : ::testing::Test {
  void SetUp() override { set_clock_source(&fake_clock); }
  void TearDown() override { set_clock_source(nullptr); }
};

TEST(TickCount, ElapsedIsCorrectAcrossTheWrap) {
  struct Case {
    uint32_t then, now, elapsed;
  } cases[] = {
      {100, 350, 250},      {0xFFFFFF00u, 0x00000010u, 0x110},  // wrapped between the two readings
      {0xFFFFFFFFu, 0u, 1}, {5, 5, 0},
      {1, 0, 0xFFFFFFFFu},  // `now` before `then` reads as almost a full period
  };
  // The subtraction works modulo 2^32: from 0xFFFFFF00 to 0x10 is 0x100 up to the wrap plus 0x10,
  // so 0x110.
  for (const Case& c : cases)
    EXPECT_EQ(ticks_since(c.now, c.then), c.elapsed) << c.then << "->" << c.now;
}

TEST_F(FakeClock, TickCountIsTheMicrosecondClockTruncatedTo32Bits) {
  g_fake_us = (uint64_t{1} << 32) * 1000 - 5000;  // 5 ms before the tick count wraps
  const uint32_t before = tick_count_ms();
  EXPECT_EQ(before, 0xFFFFFFFBu);
  // 20 ms later the count has passed the wrap: 5 ms reach zero and 15 remain.
  g_fake_us += 20000;
  const uint32_t after = tick_count_ms();
  EXPECT_EQ(after, 15u);
  EXPECT_EQ(ticks_since(after, before), 20u);
}

TEST(Clock, RealClockIsMonotonic) {
  uint64_t last = now_us();
  for (int i = 0; i < 1000; ++i) {
    const uint64_t t = now_us();
    ASSERT_GE(t, last);
    last = t;
  }
}

}  // namespace
}  // namespace zc::platform
