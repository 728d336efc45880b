#include "transport/arrival_window.h"

#include <gtest/gtest.h>

#include <vector>

#include "fake_clock.h"

namespace zc::transport {
namespace {

TEST(ArrivalWindow, FreshWindowReportsTheInitialIntervals) {
  zc::test::FakeClock clock;
  CArrivalWindow window(16, 64);
  EXPECT_EQ(window.arrival_rate(), 1);
  EXPECT_EQ(window.capacity(), 1000);
}

// Arrivals 100 us apart replace the initial one-second intervals; the rate
// shows once they are the median and more than half of the window.
TEST(ArrivalWindow, ArrivalRateMovesAsRealArrivalsReplaceTheInitialOnes) {
  struct Case {
    int arrivals;
    int rate;
  };
  for (const Case& c : std::vector<Case>{{0, 1}, {8, 0}, {9, 10000}, {16, 10000}, {40, 10000}}) {
    zc::test::FakeClock clock;
    CArrivalWindow window(16, 64);
    for (int i = 0; i < c.arrivals; ++i) {
      clock.advance(100);
      window.on_arrival();
    }
    EXPECT_EQ(window.arrival_rate(), c.rate) << c.arrivals << " arrivals";
  }
}

TEST(ArrivalWindow, OutliersAreLeftOutOfTheRate) {
  zc::test::FakeClock clock;
  CArrivalWindow window(16, 64);
  for (int i = 0; i < 16; ++i) {
    clock.advance(i % 4 == 0 ? 5000 : 200);  // one in four far beyond 8 x the median
    window.on_arrival();
  }
  EXPECT_EQ(window.arrival_rate(), 5000);
}

TEST(ArrivalWindow, CapacityFromProbePairs) {
  struct Case {
    uint64_t spacing_us;
    int capacity;
  };
  for (const Case& c : std::vector<Case>{{50, 20000}, {3, 333334}, {0, 1000000}}) {
    zc::test::FakeClock clock;
    CArrivalWindow window(16, 16);
    for (int i = 0; i < 16; ++i) {
      clock.advance(1000);
      window.on_probe_start();
      clock.advance(c.spacing_us);
      window.on_probe_end();
    }
    EXPECT_EQ(window.capacity(), c.capacity) << c.spacing_us << " us";
  }
}

}  // namespace
}  // namespace zc::transport
