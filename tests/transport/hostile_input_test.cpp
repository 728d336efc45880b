// What a hostile or broken peer may put on the wire, checked where it enters:
// the number helpers on words that are not 31-bit numbers, the handshake and
// loss-report rules, and a hostile server's answers to our connect.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

#include "direct_rig.h"
#include "transport/loss_lists.h"
#include "transport/seq_numbers.h"
#include "transport/wire_checks.h"

namespace zc::transport {
namespace {

// Under UndefinedBehaviorSanitizer these abort if any helper overflows.
TEST(WireNumbers, HelpersAreDefinedForEveryWord) {
  const int32_t words[] = {0, 1, kMaxSeqNo, INT_MIN, INT_MIN + 1, -1, 0x3FFFFFFF, 0x40000000};
  for (int32_t a : words) {
    for (int32_t b : words) {
      (void)seq_compare(a, b);
      (void)seq_offset(a, b);
      (void)seq_count(a, b);
    }
    EXPECT_TRUE(is_seq_no(seq_next(a)));
    EXPECT_TRUE(is_seq_no(seq_prev(a)));
  }
  // Within the number space they are what they were.
  EXPECT_GT(seq_compare(0, kMaxSeqNo), 0);
  EXPECT_EQ(seq_offset(kMaxSeqNo, 0), 1);
  EXPECT_EQ(seq_next(kMaxSeqNo), 0);
  EXPECT_EQ(seq_prev(0), kMaxSeqNo);
  EXPECT_EQ(seq_count(0x7FFFFFFE, 1), 4);
}

TEST(WireNumbers, ClampsHoldWhatTheRateControlCanUse) {
  EXPECT_EQ(clamp_rtt(INT_MAX), kMaxRttUs);
  EXPECT_EQ(clamp_rtt(-5), 0);
  EXPECT_EQ(clamp_rtt(12345), 12345);
  EXPECT_EQ(clamp_rate(INT_MAX), kMaxRate);
  EXPECT_EQ(clamp_flow_window(1 << 30), kMaxFlowWindow);
  EXPECT_EQ(clamp_flow_window(0), kMinFlowWindow);
  EXPECT_EQ(clamp_flow_window(25600), 25600);
}

struct LossCase {
  const char* name;
  std::vector<uint32_t> words;
  int32_t last_sent;
  bool fit;
};

TEST(WireChecks, LossReports) {
  constexpr uint32_t R = 0x80000000u;
  const LossCase cases[] = {
      {"single sent number", {100}, 100, true},
      {"range inside what was sent", {90 | R, 100}, 100, true},
      {"range crossing the wrap", {0x7FFFFFF0u | R, 5}, 10, true},
      {"single number across the wrap", {0x7FFFFFFFu}, 3, true},
      {"number not sent yet", {101}, 100, false},
      {"range ending beyond the last sent", {90 | R, 101}, 100, false},
      {"range starting after its end", {100 | R, 90}, 100, false},
      {"range end with the top bit set", {90 | R, 100 | R}, 100, false},
      {"range start without its end", {5, 90 | R}, 100, false},
      {"good list then a bad word", {5, 90 | R, 95, 200}, 100, false},
      // Found by the datagram fuzzer: each end compares as inside, but the
      // range spans far more than the space before the last sent number.
      {"range wider than what lies before the last sent",
       {44593541u | R, 531132805u},
       1373283256,
       false},
      {"range a quarter of the space behind the last sent",
       {0x40000000u | R, 0x40000001u},
       5,
       false},
  };
  for (const LossCase& c : cases) {
    std::vector<int32_t> w(c.words.begin(), c.words.end());
    EXPECT_EQ(loss_report_fit(w.data(), static_cast<int>(w.size()), c.last_sent), c.fit) << c.name;
  }
}

// The loss lists take any range without reaching outside their bitmap,
// however far its ends lie from the head (a fuzzer finding: a 486M-number
// range whose ends each compared as inside overran the words).
TEST(WireChecks, LossListsTakeFarRangesWithinTheirCapacity) {
  struct Far {
    int32_t s1, s2;
  };
  const Far ranges[] = {{44593541, 531132805},
                        {0, kMaxSeqNo},
                        {0x40000000, 0x3FFFFFFF},
                        {1373283253 - 20000, 1373283260},
                        {1373283250, 1373283250 + 40000},
                        {kMaxSeqNo - 5, 1373283000},
                        {5, 4}};
  for (const Far& r : ranges) {
    CSendLossList list(16384);
    list.insert(1373283253, 1373283256);
    EXPECT_LE(list.insert(r.s1, r.s2), 16384) << r.s1 << ".." << r.s2;
    EXPECT_LE(list.length(), 16384);
    CRecvLossList recv(16384);
    recv.insert(1373283253, 1373283256);
    recv.remove(r.s1, r.s2);
    (void)recv.find(r.s1, r.s2);
    EXPECT_LE(recv.length(), 4);
    while (list.pop_first() >= 0) {
    }
  }
}

CHandshakeRecord good_record(int32_t req_type) {
  CHandshakeRecord r;
  r.m_version = 4;
  r.m_sock_type = 1;
  r.m_isn = 1234;
  r.m_mss = 1500;
  r.m_flow_window = 25600;
  r.m_req_type = req_type;
  r.m_socket_id = 9;
  return r;
}

struct RecordCase {
  const char* name;
  void (*edit)(CHandshakeRecord&);
  int32_t req_type;
  bool fit;
};

TEST(WireChecks, HandshakeRecords) {
  const RecordCase cases[] = {
      {"regular request", [](CHandshakeRecord&) {}, 1, true},
      {"rendezvous request", [](CHandshakeRecord&) {}, 0, true},
      {"response", [](CHandshakeRecord&) {}, -1, true},
      {"connected side's reply, version and type 0",
       [](CHandshakeRecord& r) { r.m_version = r.m_sock_type = 0; }, -2, true},
      {"rejection", [](CHandshakeRecord&) {}, 1002, true},
      {"full 32-bit pair, address and cookie words",
       [](CHandshakeRecord& r) {
         r.m_cookie = INT_MIN;
         for (int i = 0; i < 4; ++i) r.m_pair[i] = r.m_peer_ip[i] = 0xFFFFFFFFu;
       },
       0, true},
      {"request of version 0", [](CHandshakeRecord& r) { r.m_version = 0; }, 1, false},
      {"request of socket type 0", [](CHandshakeRecord& r) { r.m_sock_type = 0; }, 0, false},
      {"response of version 3", [](CHandshakeRecord& r) { r.m_version = 3; }, -1, false},
      {"response of socket type 2", [](CHandshakeRecord& r) { r.m_sock_type = 2; }, -2, false},
      {"unknown request type", [](CHandshakeRecord&) {}, 7, false},
      {"MSS 75", [](CHandshakeRecord& r) { r.m_mss = 75; }, -1, false},
      {"MSS 76", [](CHandshakeRecord& r) { r.m_mss = 76; }, -1, true},
      {"flow window 0", [](CHandshakeRecord& r) { r.m_flow_window = 0; }, -1, false},
      {"negative flow window", [](CHandshakeRecord& r) { r.m_flow_window = INT_MIN; }, -1, false},
      {"ISN with the top bit set", [](CHandshakeRecord& r) { r.m_isn = INT_MIN; }, -1, false},
  };
  for (const RecordCase& c : cases) {
    CHandshakeRecord r = good_record(c.req_type);
    c.edit(r);
    EXPECT_EQ(handshake_fit(r), c.fit) << c.name;
  }
}

TEST(WireChecks, PairedHandshakeTrailMustBeItsPairFields) {
  CHandshakeRecord r = good_record(0);
  r.m_pair[0] = 1;
  r.m_pair[2] = 2;
  char buf[80] = {};
  int size = 64;
  ASSERT_EQ(r.serialize_extended(buf, size), 0);
  CUdtPacket p;
  p.set_payload(buf, 64);
  EXPECT_TRUE(paired_handshake_fit(p));
  p.set_payload(buf, 63);
  EXPECT_FALSE(paired_handshake_fit(p));
  // 80 bytes: the last 16 are zeros, unlike fields 12..15.
  p.set_payload(buf, 80);
  EXPECT_FALSE(paired_handshake_fit(p));
  std::memcpy(buf + 64, buf + 48, 16);
  EXPECT_TRUE(paired_handshake_fit(p));
}

// A hostile server answering our regular connect: a huge flow window used to
// overflow the send loss list's size (flow x 2); unusable records leave the
// socket connecting with its last record.
struct ServerAnswer {
  const char* name;
  void (*edit)(CHandshakeRecord&);
  bool connects;
};

TEST(HostileServer, AnswersToOurConnect) {
  const ServerAnswer cases[] = {
      {"flow window 2^30", [](CHandshakeRecord& r) { r.m_flow_window = 1 << 30; }, true},
      {"flow window INT_MAX", [](CHandshakeRecord& r) { r.m_flow_window = INT_MAX; }, true},
      {"flow window 0", [](CHandshakeRecord& r) { r.m_flow_window = 0; }, false},
      {"flow window -1", [](CHandshakeRecord& r) { r.m_flow_window = -1; }, false},
      {"MSS 75", [](CHandshakeRecord& r) { r.m_mss = 75; }, false},
      {"socket type 2", [](CHandshakeRecord& r) { r.m_sock_type = 2; }, false},
      {"version 5", [](CHandshakeRecord& r) { r.m_version = 5; }, false},
  };
  for (const ServerAnswer& c : cases) {
    SCOPED_TRACE(c.name);
    test::DirectRig rig;
    CHandshakeRecord r = rig.response();
    c.edit(r);
    EXPECT_EQ(rig.answer(r), c.connects ? 0 : -1);
    EXPECT_EQ(rig.udt.m_connected.load(), c.connects);
    if (c.connects) {
      EXPECT_LE(rig.udt.m_flow_window.load(), kMaxFlowWindow);
      EXPECT_GT(rig.udt.m_flow_window.load(), 0);
    } else {
      EXPECT_TRUE(rig.udt.m_connecting);
      EXPECT_EQ(rig.udt.m_peer_record.m_socket_id, 0);  // nothing adopted
      EXPECT_EQ(rig.answer(), 0);                       // a good answer still connects
    }
  }
}

}  // namespace
}  // namespace zc::transport
