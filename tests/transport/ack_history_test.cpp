#include "transport/ack_history.h"

#include <gtest/gtest.h>

#include "fake_clock.h"

namespace zc::transport {
namespace {

TEST(AckHistory, TimesTheRoundTripAndDiscardsOlderEntries) {
  zc::test::FakeClock clock;
  CAckHistory history;
  history.store(1, 100);
  clock.advance(300);
  history.store(2, 200);
  clock.advance(200);
  history.store(3, 300);
  clock.advance(50);

  int32_t data = -1;
  EXPECT_EQ(history.acknowledge(2, data), 250);
  EXPECT_EQ(data, 200);
  EXPECT_EQ(history.acknowledge(1, data), -1);  // older than the one confirmed
  EXPECT_EQ(history.acknowledge(2, data), -1);  // already confirmed
  EXPECT_EQ(history.acknowledge(3, data), 50);
  EXPECT_EQ(data, 300);
  EXPECT_EQ(history.acknowledge(3, data), -1);  // the window is empty now

  history.store(4, 400);
  clock.advance(10);
  EXPECT_EQ(history.acknowledge(4, data), 10);
}

TEST(AckHistory, OverwrittenEntryIsNotFoundAndChangesNothing) {
  zc::test::FakeClock clock;
  CAckHistory history;
  for (int32_t i = 1; i <= 1100; ++i) history.store(i, i * 10);
  clock.advance(5);
  int32_t data = -1;
  EXPECT_EQ(history.acknowledge(5, data), -1);
  EXPECT_EQ(data, -1);
  EXPECT_EQ(history.acknowledge(1100 - 1022, data), 5);  // the oldest one kept
  EXPECT_EQ(data, (1100 - 1022) * 10);
  EXPECT_EQ(history.acknowledge(1100, data), 5);
}

}  // namespace
}  // namespace zc::transport
