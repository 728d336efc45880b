#include "transport/udt_cc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "fake_clock.h"

namespace zc::transport {
namespace {

constexpr int32_t kIsn = 1000;
constexpr int32_t kRtt = 100000;

class UdtCcTest : public testing::Test {
 protected:
  void SetUp() override {
    cc.set_mss(1000);
    cc.set_max_window(25600);
    cc.set_send_seq(kIsn);
    cc.set_rtt(kRtt);
    cc.set_bandwidth(1);
    cc.init();
  }
  // One rate-control interval later.
  void ack(int32_t seq) {
    clock.advance(10000);
    cc.on_ack(seq);
  }
  void loss(int32_t seq) { cc.on_loss(&seq, 1); }

  zc::test::FakeClock clock;
  CUDTCC cc;
};

TEST_F(UdtCcTest, StartsInSlowStart) {
  EXPECT_TRUE(cc.slow_start());
  EXPECT_EQ(cc.period(), 1.0);
  EXPECT_EQ(cc.window(), 16.0);
  EXPECT_EQ(cc.ack_period(), 10000);
  EXPECT_EQ(cc.ack_interval(), 0);
  EXPECT_FALSE(cc.custom_timeout());
}

TEST_F(UdtCcTest, SecondAckWithinTheIntervalChangesNothing) {
  ack(kIsn + 10);
  EXPECT_EQ(cc.window(), 16.0 + 11);  // seq_count from the last ACK seen, inclusive
  clock.advance(9999);
  cc.on_ack(kIsn + 50);
  EXPECT_EQ(cc.window(), 27.0);
  clock.advance(1);
  cc.on_ack(kIsn + 50);
  EXPECT_EQ(cc.window(), 27.0 + 41);
}

// One increase step of the rate control at `inc` packets per interval.
double increased(double period, double inc) { return period * 10000 / (period * inc + 10000); }

// Leaving slow start sets the period, and the same interval already applies
// one increase step (the minimum one: a bandwidth of 1 leaves no headroom).
TEST_F(UdtCcTest, SlowStartEndsBeyondTheMaximumWindow) {
  cc.set_max_window(100);
  ack(kIsn + 99);  // window 116
  EXPECT_FALSE(cc.slow_start());
  EXPECT_DOUBLE_EQ(cc.period(), increased((kRtt + 10000) / 116.0, 0.01));
}

TEST_F(UdtCcTest, SlowStartEndsAtTheReceiveRateWhenKnown) {
  cc.set_max_window(100);
  cc.set_recv_rate(5000);
  ack(kIsn + 99);
  EXPECT_DOUBLE_EQ(cc.period(), increased(200.0, 0.01));
  ack(kIsn + 150);
  EXPECT_DOUBLE_EQ(cc.period(), increased(increased(200.0, 0.01), 0.01));
  EXPECT_DOUBLE_EQ(cc.window(), 5000 / 1e6 * (kRtt + 10000) + 16);
}

// B = min(bandwidth - 1e6 / period, bandwidth / 9) = 1111 packets per second,
// so inc = 10^ceil(log10(1111 * 1000 * 8)) * 1.5e-6 / 1000 = 0.015.
TEST_F(UdtCcTest, IncreaseStepFollowsTheBandwidthEstimate) {
  cc.set_max_window(100);
  cc.set_recv_rate(5000);
  cc.set_bandwidth(10000);
  ack(kIsn + 99);
  const double p1 = increased(200.0, 0.015);
  EXPECT_DOUBLE_EQ(cc.period(), p1);
  ack(kIsn + 150);
  EXPECT_DOUBLE_EQ(cc.period(), increased(p1, 0.015));
}

TEST_F(UdtCcTest, NoIncreaseInTheIntervalAfterALoss) {
  cc.set_max_window(100);
  cc.set_recv_rate(5000);
  ack(kIsn + 99);
  cc.set_send_seq(kIsn + 120);
  loss(kIsn + 110);
  const double after_loss = cc.period();
  EXPECT_EQ(after_loss, std::ceil(increased(200.0, 0.01) * 1.125));
  ack(kIsn + 121);
  EXPECT_EQ(cc.period(), after_loss);
  ack(kIsn + 121);
  EXPECT_LT(cc.period(), after_loss);
}

TEST_F(UdtCcTest, FirstLossWithoutReceiveRateUsesTheWindowThenDecreases) {
  cc.set_max_window(1e6);
  ack(kIsn + 200000);  // window 200017, still in slow start
  ASSERT_TRUE(cc.slow_start());
  cc.set_send_seq(kIsn + 200000);
  loss(kIsn + 10);
  EXPECT_FALSE(cc.slow_start());
  EXPECT_EQ(cc.period(), std::ceil(200017.0 / (kRtt + 10000) * 1.125));
  EXPECT_EQ(cc.period(), 3.0);
}

TEST_F(UdtCcTest, FirstLossWithReceiveRateOnlyTakesThatRate) {
  cc.set_recv_rate(2000);
  loss(kIsn + 1);
  EXPECT_FALSE(cc.slow_start());
  EXPECT_EQ(cc.period(), 500.0);
  // No loss was marked, so the next interval increases the rate.
  ack(kIsn + 2);
  EXPECT_LT(cc.period(), 500.0);
}

// Within one congestion period at most five decreases of 1.125 happen.
TEST_F(UdtCcTest, AtMostFiveDecreasesPerCongestionPeriod) {
  cc.set_recv_rate(1000);
  loss(kIsn + 1);  // leaves slow start at period 1000
  cc.set_send_seq(kIsn + 500);
  loss(kIsn + 5);  // a new congestion period: the first decrease
  EXPECT_EQ(cc.decrease_divisor(), 1);
  std::vector<double> periods;
  for (int i = 0; i < 6; ++i) {
    loss(kIsn + 100);  // not after the last decrease: same period
    periods.push_back(cc.period());
  }
  EXPECT_EQ(periods, (std::vector<double>{1266, 1425, 1604, 1805, 1805, 1805}));
  // A loss after the last decrease opens the next period.
  loss(kIsn + 501);
  EXPECT_EQ(cc.period(), std::ceil(1805 * 1.125));
}

TEST_F(UdtCcTest, TimeoutInSlowStartSetsThePeriod) {
  cc.on_timeout();
  EXPECT_FALSE(cc.slow_start());
  EXPECT_DOUBLE_EQ(cc.period(), 16.0 / (kRtt + 10000));
  cc.on_timeout();  // outside slow start nothing changes
  EXPECT_DOUBLE_EQ(cc.period(), 16.0 / (kRtt + 10000));
}

TEST_F(UdtCcTest, EmptyLossReportChangesNothing) {
  cc.on_loss(nullptr, 0);
  int32_t word = 5;
  cc.on_loss(&word, 0);
  EXPECT_TRUE(cc.slow_start());
  EXPECT_EQ(cc.period(), 1.0);
}

TEST(UdtCc, DecreaseDivisorDrawMatchesTheSeededRuntimeGenerator) {
  // First rand() after srand(seed) of the runtime whose RAND_MAX is 32767.
  EXPECT_EQ(CUDTCC::first_draw(1), 41);
  EXPECT_EQ(CUDTCC::first_draw(0), 38);
}

TEST(UdtCc, DefaultFactoryCreatesTheDefaultAlgorithm) {
  CCCFactory<CUDTCC> factory;
  std::unique_ptr<CCCVirtualFactory> copy = factory.clone();
  std::unique_ptr<CCC> cc = copy->create();
  EXPECT_NE(dynamic_cast<CUDTCC*>(cc.get()), nullptr);
}

}  // namespace
}  // namespace zc::transport
