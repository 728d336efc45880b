#include "path/speed_test.h"

#include <gtest/gtest.h>

#include "path/path_choice.h"
#include "path/speed_probe.h"
#include "protocol/msg_tunnel.h"
#include "protocol/msg_types.h"

namespace zc::path {
namespace {

constexpr uint64_t kNowUs = 100'000'000;

// Probes every interval from `start`, `count` of them.
void probe(SpeedTest& s, uint32_t start, int count) {
  for (int i = 0; i < count; ++i) s.on_probe_sent(kProbeBytes, start + i * kProbeIntervalMs);
}

TEST(SpeedTest, PeriodWithEchoesOf300And900MsSwitchesTheClientToTheRelay) {
  SpeedTestNAT s;
  uint16_t path = kPathNat;
  s.on_probe_sent(kProbeBytes, 1000);
  s.on_response(24, 1, 1300);
  s.on_probe_sent(kProbeBytes, 3000);
  s.on_response(24, 2, 3900);
  probe(s, 5000, 4);  // up to 11000: still inside the period
  EXPECT_EQ(s.average_rtt(), kInitialRttMs);
  bool sent_direct = false;
  EXPECT_FALSE(use_trans_path(true, s, path, sent_direct, kNowUs - 1000, kNowUs).relay);
  s.on_probe_sent(kProbeBytes, 13000);  // more than 10 s after the period began
  EXPECT_EQ(s.average_rtt(), 600u);
  const auto d = use_trans_path(true, s, path, sent_direct, kNowUs - 1000, kNowUs);
  EXPECT_TRUE(d.relay);
  EXPECT_FALSE(d.changed);
  EXPECT_EQ(path, kPathNat);
}

TEST(SpeedTest, EchoOfTheFirstOfThreeUnansweredProbesAddsAnIntervalPerLaterProbe) {
  SpeedTestTrans s;
  probe(s, 500, 3);  // 500, 2500, 4500
  s.on_response(24, 1, 4620);
  EXPECT_EQ(s.last_rtt(), 120u + 2 * kProbeIntervalMs);
  EXPECT_EQ(s.last_response_tick(), 4620u);
  EXPECT_EQ(s.period_rtt_sum(), 4120u);
}

TEST(SpeedTest, PeriodsCloseWithTheirOwnAverageAndSilenceCountsAsASecond) {
  SpeedTestNAT s;
  probe(s, 0, 6);  // 0..10000, no echo
  s.on_probe_sent(kProbeBytes, 12000);
  EXPECT_EQ(s.average_rtt(), kSilentPeriodRttMs);
  // A late echo counts in the new period, measured from the latest probe.
  s.on_response(24, 6, 12040);
  EXPECT_EQ(s.last_rtt(), 40u + kProbeIntervalMs);
  EXPECT_EQ(s.period_responses(), 1u);
  probe(s, 14000, 5);  // 14000..22000 stay in the period begun at 12000
  s.on_probe_sent(kProbeBytes, 24000);
  EXPECT_EQ(s.average_rtt(), 2040u);
  EXPECT_EQ(s.period_start_tick(), 24000u);
}

// After an outage the average from before it must not bring the client back
// at once, nor late echoes of the outage's probes spoil the first fresh period.
TEST(SpeedTest, SilenceVoidsTheMeasurementUntilAFreshPeriodCloses) {
  SpeedTestNAT s;
  for (uint32_t i = 0; i < 6; ++i) {
    s.on_probe_sent(kProbeBytes, i * kProbeIntervalMs);
    s.on_response(24, i + 1, i * kProbeIntervalMs + 5);
  }
  s.on_probe_sent(kProbeBytes, 12000);  // closes a period of 5 ms echoes
  ASSERT_EQ(s.average_rtt(), 5u);
  // Heard 4 s ago: still within two intervals. Longer: voided.
  EXPECT_FALSE(note_probe_silence(s, kNowUs - kProbeSilenceUs, kNowUs));
  EXPECT_EQ(s.average_rtt(), 5u);
  EXPECT_TRUE(note_probe_silence(s, kNowUs - kProbeSilenceUs - 1, kNowUs));
  EXPECT_EQ(s.average_rtt(), kSilentPeriodRttMs);
  EXPECT_TRUE(note_probe_silence(s, 0, kNowUs));  // never heard

  // The period under way had a fresh echo before the silence, and gets late ones.
  s.on_response(24, 7, 12005);
  probe(s, 14000, 5);
  s.on_response(24, 8, 22010);
  s.on_probe_sent(kProbeBytes, 24000);  // closes it: no result
  EXPECT_EQ(s.average_rtt(), kSilentPeriodRttMs);
  s.on_response(24, s.probes_sent(), 24003);
  for (uint32_t t = 26000; t <= 34000; t += kProbeIntervalMs) {
    s.on_probe_sent(kProbeBytes, t);
    s.on_response(24, s.probes_sent(), t + 3);
  }
  s.on_probe_sent(kProbeBytes, 36000);
  EXPECT_EQ(s.average_rtt(), 3u);
}

TEST(SpeedTest, TickArithmeticSurvivesTheWrapOfTheCounter) {
  SpeedTestNAT s;
  const uint32_t start = 0xFFFFFF00u;
  s.on_probe_sent(kProbeBytes, start);
  s.on_response(24, 1, start + 300);  // wraps past zero
  EXPECT_EQ(s.last_rtt(), 300u);
  probe(s, start + 2000, 5);
  EXPECT_EQ(s.average_rtt(), kInitialRttMs);
  s.on_probe_sent(kProbeBytes, start + 12000);
  EXPECT_EQ(s.average_rtt(), 300u);
}

struct ChoiceCase {
  const char* name;
  bool client_side;
  bool probed;
  uint64_t silent_us;
  uint16_t path_before;
  bool relay;
  uint16_t path_after;
  bool changed;
  bool sent_direct = false;  // the client's choice before this one was the direct socket
};

class PathChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(PathChoice, FollowsTheSideRules) {
  const ChoiceCase& c = GetParam();
  SpeedTestNAT s;
  if (c.probed) s.on_probe_sent(kProbeBytes, 10);
  uint16_t path = c.path_before;
  bool sent_direct = c.sent_direct;
  const auto d = use_trans_path(c.client_side, s, path, sent_direct, kNowUs - c.silent_us, kNowUs);
  EXPECT_EQ(d.relay, c.relay);
  EXPECT_EQ(path, c.path_after);
  EXPECT_EQ(d.changed, c.changed);
  // The client remembers a direct choice for the next silence.
  if (c.client_side) {
    EXPECT_EQ(sent_direct, !d.relay);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PathChoice,
    ::testing::Values(
        ChoiceCase{"ClientBeforeItsFirstProbe", true, false, 0, kPathNat, true, kPathNat, false},
        ChoiceCase{"ClientHeardWithinTwoSeconds", true, true, 2'000'000, kPathNat, false, kPathNat,
                   false},
        ChoiceCase{"ClientSilentOverTwoSeconds", true, true, 2'000'001, kPathNat, true, kPathTs,
                   true},
        ChoiceCase{"ClientSilentAlreadyOnTs", true, true, 5'000'000, kPathTs, true, kPathTs, false},
        // The peer answered through the relay, so the path reads TS, but the
        // client had gone back to the direct socket: what it sent there is re-sent.
        ChoiceCase{"ClientSilentAfterSendingDirectlyOnTs", true, true, 5'000'000, kPathTs, true,
                   kPathTs, true, true},
        ChoiceCase{"ServerLastHeardDirectly", false, false, 9'000'000, kPathNat, false, kPathNat,
                   false},
        ChoiceCase{"ServerUnknownMeansRelay", false, false, 0, kPathUnknown, true, kPathTs, true},
        ChoiceCase{"ServerLastHeardThroughRelay", false, true, 0, kPathTs, true, kPathTs, false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(PathChoice, ArrivalMarksThePathItCameOn) {
  uint16_t path = kPathUnknown;
  EXPECT_TRUE(mark_path(path, true));
  EXPECT_EQ(path, kPathTs);
  EXPECT_FALSE(mark_path(path, true));
  EXPECT_TRUE(mark_path(path, false));
  EXPECT_EQ(path, kPathNat);
}

TEST(SpeedProbe, ProbeCarriesItsNumberAndOnlyItsEchoIsMeasured) {
  using namespace zc::protocol;
  EXPECT_FALSE(probes_enabled(0x7FFFFFFFFFFFFFFFull));
  EXPECT_TRUE(probes_enabled(0x8000000000000001ull));
  SpeedTestNAT s;
  make_speed_probe(s, 1001, 0x42, 1000);
  Packet probe = make_speed_probe(s, 1001, 0x42, 3000);
  ASSERT_TRUE(probe);
  const auto p = parse_speed_test(probe.bytes());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->user_id, 1001u);
  EXPECT_EQ(p->machine, 0x42u);
  EXPECT_EQ(p->seq, 2u);
  // The request itself is no echo; the echo of the second probe is measured.
  EXPECT_FALSE(take_speed_response(s, probe.bytes(), 3010));
  EXPECT_EQ(s.total_responses(), 0u);
  probe.set_type(CLD_MSG_SPEED_TEST_RESP);
  EXPECT_TRUE(take_speed_response(s, probe.bytes(), 3025));
  EXPECT_EQ(s.last_rtt(), 25u);
  // A cut echo changes nothing.
  EXPECT_FALSE(take_speed_response(s, probe.bytes().first(22), 3030));
  EXPECT_EQ(s.total_responses(), 1u);
}

}  // namespace
}  // namespace zc::path
