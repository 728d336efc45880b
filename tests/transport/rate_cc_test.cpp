#include "transport/rate_cc.h"

#include <gtest/gtest.h>

#include "transport/seq_numbers.h"

namespace zc::transport {
namespace {

constexpr int32_t kIsn = 5000;
constexpr uint64_t kReportUs = 10000;  // the receiver's full-ACK period

// A sender fed the reports a receiver behind a `rate` packets/s bottleneck
// would send, one per SYN interval, on a clock of its own.
class RateCcTest : public testing::Test {
 protected:
  void SetUp() override {
    cc.set_mss(1000);
    cc.set_max_window(100000);
    cc.set_send_seq(kIsn);
    cc.init();
  }
  // One report: `delivered` packets since the last one, `lost` of the ones
  // sent reported lost first.
  void report(int32_t rate, int32_t rtt_us, int32_t delivered, int32_t lost = 0,
              bool app_limited = false) {
    // What was sent meanwhile: the delivered packets and the lost ones,
    // which lie beyond every earlier loss.
    const int32_t first_lost = sent;
    sent = seq_next(sent, delivered + lost);
    cc.set_send_seq(sent);
    if (lost > 0) {
      int32_t range[2] = {static_cast<int32_t>(uint32_t(first_lost) | 0x80000000u),
                          seq_next(first_lost, lost - 1)};
      cc.on_loss(range, 2);
      cc.on_loss(range, 2);  // the receiver repeats its list: counted once
    }
    now += kReportUs;
    ack = seq_next(ack, delivered);
    AckReport r;
    r.ack = ack;
    r.rtt_us = rtt_us;
    r.arrival_rate = rate;
    r.now_us = now;
    r.app_limited = app_limited;
    cc.on_ack_report(r);
  }
  double rate() const { return 1e6 / cc.period(); }  // pacing, packets per second
  // Ten reports at 10,000 packets/s and 20 ms, after the first one that
  // still carries the receiver's default round trip (an unchanged word is no
  // new sample, so the minimum settles on the jittering ones).
  void warm_up() {
    report(10000, 100000, 100);
    for (int i = 0; i < 10; ++i) report(10000, 20000 + (i % 2) * 100, 100);  // a little jitter
    ASSERT_EQ(cc.min_rtt(), 20000);
  }

  CRateCC cc;
  int32_t ack = kIsn;
  int32_t sent = kIsn;
  uint64_t now = 1'000'000;
};

TEST_F(RateCcTest, StartupDoublesOnLightAcksAndLeavesAtThePlateau) {
  EXPECT_EQ(cc.mode(), CRateCC::Mode::kStartup);
  const double first = cc.window();
  cc.on_light_ack(seq_next(kIsn, 64));
  cc.on_light_ack(seq_next(kIsn, 128));
  EXPECT_EQ(cc.window(), first + 128);
  ack = seq_next(kIsn, 128);
  for (int i = 0; i < 6 && cc.mode() == CRateCC::Mode::kStartup; ++i) report(20000, 20000, 200);
  EXPECT_NE(cc.mode(), CRateCC::Mode::kStartup);
  report(20000, 20000, 200);
  EXPECT_EQ(cc.mode(), CRateCC::Mode::kProbe);
  // Cruising at the bottleneck, with a window of about twice its delay
  // product plus the time a lost retransmission takes to be asked for again.
  EXPECT_NEAR(rate(), 20000, 1);
  const double slack = 20000.0 * CRateCC::kRepairSlackUs / 1e6;
  EXPECT_GT(cc.window(), 2 * 20000 * 0.020 + slack);
  EXPECT_LT(cc.window(), 2 * 20000 * 0.031 + slack);
}

// Random loss at a steady round trip: the rate holds (the default of the
// protocol cuts it by 1/9 per loss period and rises only in a loss-free
// interval, so it collapses under the same input).
TEST_F(RateCcTest, RandomLossAtASteadyRoundTripKeepsTheRate) {
  warm_up();
  ASSERT_EQ(cc.mode(), CRateCC::Mode::kProbe);
  for (int i = 0; i < 500; ++i) report(10000, 20000 + (i % 3) * 300, 95, 5);  // 5%
  EXPECT_GE(cc.bandwidth(), 9500);                                            // what arrives
  EXPECT_GT(rate(), 0.74 * 10000);  // within the probing cycle's gains
}

TEST_F(RateCcTest, LossWithARisingRoundTripCutsTheRate) {
  warm_up();
  ASSERT_EQ(cc.mode(), CRateCC::Mode::kProbe);
  // The queue fills: the round trip climbs while the arrivals stay at the
  // bottleneck, and the losses come with it.
  for (int i = 0; i < 20; ++i) report(10000, 20000 + 1000 * i, 99, 1);
  EXPECT_LT(cc.bandwidth(), 0.5 * 10000);
}

// A shallow queue overflows without the round trip rising: losses that stay
// above a tenth of what was sent cut the rate, a single lossy report does not.
TEST_F(RateCcTest, PersistentHeavyLossCutsEvenAtASteadyRoundTrip) {
  warm_up();
  report(10000, 20000, 70, 30);
  EXPECT_GE(cc.bandwidth(), 9999);
  for (int i = 0; i < 8; ++i) report(10000, 20000, 80, 20);
  EXPECT_LT(cc.bandwidth(), 0.9 * 10000);
}

// An application that idles (a desktop session between screens) neither ends
// the start nor drags the estimate down to what it sent.
TEST_F(RateCcTest, ReportsWhileTheApplicationIdlesNeitherEndTheStartNorLowerTheEstimate) {
  for (int i = 0; i < 10; ++i) report(50, 20000, 1, 0, true);
  EXPECT_EQ(cc.mode(), CRateCC::Mode::kStartup);
  for (int i = 0; i < 10; ++i) report(10000, 20000, 100);
  ASSERT_EQ(cc.mode(), CRateCC::Mode::kProbe);
  for (int i = 0; i < 50; ++i) report(50, 20000, 1, 0, true);
  EXPECT_EQ(cc.bandwidth(), 10000);
}

// A loss report that names no loss, or a report without a rate, changes nothing.
TEST_F(RateCcTest, EmptyInputsChangeNothing) {
  for (int i = 0; i < 10; ++i) report(10000, 20000, 100);
  const double bw = cc.bandwidth(), period = cc.period();
  cc.on_loss(nullptr, 0);
  cc.on_loss(&ack, 0);
  EXPECT_EQ(cc.bandwidth(), bw);
  EXPECT_EQ(cc.period(), period);
}

// On a long path the first expiry comes before the first ACK: it must not
// cost the estimate.
TEST_F(RateCcTest, TimeoutKeepsTheEstimate) {
  for (int i = 0; i < 10; ++i) report(10000, 20000, 100);
  const double bw = cc.bandwidth(), window = cc.window();
  cc.on_timeout();
  EXPECT_EQ(cc.bandwidth(), bw);
  EXPECT_EQ(cc.window(), window);
}

}  // namespace
}  // namespace zc::transport
