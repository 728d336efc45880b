#include "transport/rate_cc.h"

#include <gtest/gtest.h>

#include <algorithm>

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
  // One report with the ACK and the send sequence moved independently, and
  // no arrival rate from the receiver (nothing bounds the sample but the
  // controller's own rule).
  void step(int32_t acked, int32_t newly_sent, int32_t rtt_us = 20000,
            uint64_t interval_us = kReportUs) {
    sent = seq_next(sent, newly_sent);
    cc.set_send_seq(sent);
    now += interval_us;
    ack = seq_next(ack, acked);
    AckReport r;
    r.ack = ack;
    r.rtt_us = rtt_us;
    r.now_us = now;
    cc.on_ack_report(r);
  }
  void lose(int32_t seq) { cc.on_loss(&seq, 1); }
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

// A lost retransmission holds the ACK point while the sender goes on; its
// repair then acknowledges everything behind it at once. Those packets went
// out over the whole stall: taken over the one report that acknowledged
// them (with what was sent meanwhile as the only bound) the sample tripled
// the estimate, and the start paced at its gain over that (bursts that a
// shallow queue dropped whole).
// A stall longer than the send marks reach back (a second and more behind a
// lost run) is the same case.
TEST_F(RateCcTest, RepairReleasingABurstOfAcksDoesNotRaiseTheEstimate) {
  for (const int stall : {5, 100}) {
    SCOPED_TRACE(stall);
    SetUp();
    ack = sent = kIsn;
    warm_up();
    ASSERT_EQ(cc.mode(), CRateCC::Mode::kProbe);
    lose(ack);
    for (int i = 0; i < stall; ++i) step(0, 100);
    // The repair arrived; a probing phase sent faster meanwhile.
    step(100 * (stall + 1), 300);
    EXPECT_LE(cc.bandwidth(), 10000 * 1.05);
  }
}

// While the ACK point stands at a reported hole it moves only as repairs
// arrive: a crawl of a packet per report says nothing of the path, and once
// it outlasted the filter the estimate (and the pacing) had fallen to it.
TEST_F(RateCcTest, AckCrawlingThroughRepairsKeepsTheEstimate) {
  warm_up();
  ASSERT_EQ(cc.mode(), CRateCC::Mode::kProbe);
  lose(seq_next(ack, 100));  // the end of a lost run the repairs crawl through
  for (int i = 0; i < 3 * CRateCC::kBandwidthFilterLength; ++i) step(1, 2);
  EXPECT_GE(cc.bandwidth(), 9999);
  EXPECT_GT(rate(), 0.74 * 10000);
}

// On a lossy path a hole holds the cumulative ACK back for many round trips
// at a time, so a round judged by the ACK alone ends only at each repair:
// the start ran on at its gain for seconds (ten at 100 ms in the lab). A
// round also ends after two round trips.
TEST_F(RateCcTest, StartEndsThoughHolesHoldTheAckBack) {
  step(100, 100, 100000);
  int reports = 1;
  for (int i = 0; i < 4; ++i, ++reports) {  // growing as a start does
    const int32_t n = 100 << i;
    step(n, n, 20000 + (i % 2) * 100);
  }
  ASSERT_EQ(cc.mode(), CRateCC::Mode::kStartup);
  // Then as fast as the path takes (800 a report), with a repair every 20
  // reports releasing what the hole held.
  for (int i = 0; i < 100 && cc.mode() == CRateCC::Mode::kStartup; ++i, ++reports)
    step(i % 20 == 19 ? 20 * 800 : 0, 800, 20000 + (i % 2) * 100);
  EXPECT_NE(cc.mode(), CRateCC::Mode::kStartup);
  EXPECT_LE(reports, 20);  // by the ACK alone: at the first repair, 26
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

// A tunnel's set-up sends a message now and then, and its estimate is what
// those took. When the bulk data follows, the start must not pace at its gain
// over that (it grew by a packet a report, capped by the receiver's
// arrival rate which still remembered the idle spacing, and ended there).
TEST_F(RateCcTest, StartAfterSparseMessagesPacesAtLeastTheFirstWindowPerRoundTrip) {
  report(10, 100000, 1, 0, true);
  for (int i = 0; i < 10; ++i) report(10 + i, 20000 + (i % 2) * 100, 1, 0, true);
  ASSERT_EQ(cc.min_rtt(), 20000);
  ASSERT_EQ(cc.mode(), CRateCC::Mode::kStartup);
  ASSERT_LT(cc.bandwidth(), 100);
  const double floor = CRateCC::kStartupGain * CRateCC::kInitialWindow / 0.020;
  EXPECT_GE(rate(), floor * 0.99);
  // The backlog follows, through a 50,000 packets/s bottleneck, with the
  // receiver's rate word a report behind: the start reaches the path's rate.
  int32_t arrival = 20;
  for (int i = 0; i < 30; ++i) {
    const int32_t delivered = int32_t(std::min(rate(), 50000.0) * kReportUs / 1e6);
    report(arrival, 20000 + (i % 2) * 100, delivered);
    arrival = int32_t(delivered * 1e6 / kReportUs);
  }
  EXPECT_GE(cc.bandwidth(), 0.9 * 50000);
}

// ... but a start begun again from probing (which found a quarter more)
// paces at its gain over what the path delivered, even below that floor: on
// a lossy path the floor was a burst far above the path's rate.
TEST_F(RateCcTest, RestartedStartPacesAtItsGainOverTheEstimate) {
  report(200, 100000, 2);
  for (int i = 0; i < 20 && cc.mode() != CRateCC::Mode::kProbe; ++i)
    report(200, 20000 + (i % 2) * 100, 2);
  ASSERT_EQ(cc.mode(), CRateCC::Mode::kProbe);
  // The path has more room than the estimate: each report delivers 15% more
  // until a probe finds a quarter more and the start begins again.
  double delivered = 2;
  for (int i = 0; i < 40 && cc.mode() != CRateCC::Mode::kStartup; ++i, delivered *= 1.15)
    report(int32_t(delivered * 100), 20000 + (i % 2) * 100, int32_t(delivered));
  ASSERT_EQ(cc.mode(), CRateCC::Mode::kStartup);
  ASSERT_LT(cc.bandwidth(), CRateCC::kInitialWindow / 0.020);
  EXPECT_NEAR(rate(), CRateCC::kStartupGain * cc.bandwidth(), 1);
}

// On loopback reports come every millisecond or so and a round trip is a
// fraction of one, while a delivery sample spans at least 8 ms: rounds that
// ended between two samples showed no growth and ended the start at once.
TEST_F(RateCcTest, StartRoundsShorterThanASampleDoNotEndTheStart) {
  step(100, 100, 100000, 1000);
  step(100, 100, 200, 1000);
  step(100, 100, 201, 1000);  // settled
  ASSERT_EQ(cc.min_rtt(), 201);
  int32_t n = 100;
  for (int i = 0; i < 24; ++i, n = n * 5 / 4) step(n, n, 200 + (i % 2), 1000);  // growing
  EXPECT_EQ(cc.mode(), CRateCC::Mode::kStartup);
  int reports = 0;
  for (; reports < 100 && cc.mode() == CRateCC::Mode::kStartup; ++reports)
    step(n, n, 200 + (reports % 2), 1000);  // the plateau
  EXPECT_NE(cc.mode(), CRateCC::Mode::kStartup);
  EXPECT_LE(reports, 40);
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
