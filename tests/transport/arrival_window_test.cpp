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

// Arrivals 2 ms apart (each a sample of its own) replace the initial
// one-second intervals, which stand for no sample yet: the first real one
// already gives the rate.
TEST(ArrivalWindow, ArrivalRateMovesAsRealArrivalsReplaceTheInitialOnes) {
  struct Case {
    int arrivals;
    int rate;
  };
  for (const Case& c : std::vector<Case>{{0, 1}, {1, 500}, {8, 500}, {16, 500}, {40, 500}}) {
    zc::test::FakeClock clock;
    CArrivalWindow window(16, 64);
    for (int i = 0; i < c.arrivals; ++i) {
      clock.advance(2000);
      window.on_arrival();
    }
    EXPECT_EQ(window.arrival_rate(), c.rate) << c.arrivals << " arrivals";
  }
}

TEST(ArrivalWindow, OutliersAreLeftOutOfTheRate) {
  zc::test::FakeClock clock;
  CArrivalWindow window(16, 64);
  for (int i = 0; i < 16; ++i) {
    clock.advance(i % 4 == 0 ? 50000 : 2000);  // one in four far beyond 8 x the median
    window.on_arrival();
  }
  EXPECT_EQ(window.arrival_rate(), 500);
}

// What a receiver meets from a batching sender: runs of packets that arrive
// at once (one segmented send) or a microsecond apart, then the gap the pacing
// leaves; and idle pauses of a sender that waits for an ACK. The rate is the
// packets over the time they took, pauses left out. Per-packet intervals in
// whole microseconds made the median 0 (no rate: the bursts) or the burst's
// inner spacing (ten times the rate: the near-bursts).
TEST(ArrivalWindow, RateOfBurstsIsPacketsOverTheTimeTheyTook) {
  struct Case {
    const char* name;
    int burst;           // packets per run
    uint64_t inner_us;   // between packets of one run
    uint64_t period_us;  // from one run to the next
    int idle_every;      // runs between idle pauses of 20 ms (0: none)
    int rate;            // packets per second
  };
  const std::vector<Case> cases = {
      {"one segmented send of 64 per 640 us", 64, 0, 640, 0, 100000},
      {"runs of 48, not aligned with the samples", 48, 0, 480, 0, 100000},
      {"runs of 5 every 25 us (200,000 a second)", 5, 0, 25, 0, 200000},
      {"runs of 32, 1 us apart inside, every 320 us", 32, 1, 320, 0, 100000},
      {"runs of 64 every 640 us, a 20 ms pause every 8 runs", 64, 0, 640, 8, 100000},
      {"paced, 10 us apart", 1, 0, 10, 0, 100000},
      {"a send worker waking each 1.25 ms: 114 packets 2 us apart", 114, 2, 1250, 0, 91200},
  };
  for (const Case& c : cases) {
    zc::test::FakeClock clock;
    CArrivalWindow window(16, 64);
    uint64_t t = 1000000;
    int runs = 0;
    for (uint64_t end = t + 200000; t < end;) {
      static_assert(CArrivalWindow::kSampleUs * 16 < 200000, "the window fills");
      if (c.idle_every > 0 && ++runs % c.idle_every == 0) t += 20000;
      for (int i = 0; i < c.burst; ++i) window.on_arrival(t + uint64_t(i) * c.inner_us);
      t += c.period_us;
    }
    const int rate = window.arrival_rate();
    EXPECT_GT(rate, c.rate * 9 / 10) << c.name;
    // The last burst before a pause loses its gap to the pause: up to a fifth over.
    EXPECT_LT(rate, c.rate * 12 / 10) << c.name;
  }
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
