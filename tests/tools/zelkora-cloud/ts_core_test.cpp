#include "ts_core.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "protocol/msg_ts.h"
#include "protocol/msg_types.h"
#include "tools/zelkora-cloud/client_requests.h"

namespace zc::testing {
namespace {

using namespace zc::protocol;
using namespace zc::protocol::cloud_side;
using cloud_side::AddressEntry;  // the cloud side's record, not the catalogue's
using devcloud::ConnId;

class TsCoreTest : public ::testing::Test {
 protected:
  TsCoreTest()
      : ts_(devcloud::TsHooks{[this](uint32_t uid, uint64_t mid, uint16_t ct) {
                                return online_.count({uid, mid, ct}) > 0;
                              },
                              [this] { return now_; }, [this] { return ++rnd_ * 7919; }}) {}

  // Connects and returns the challenge key.
  uint32_t connect(ConnId c) {
    ts_.connected(c);
    auto m = take(c);
    EXPECT_EQ(m.size(), 1u);
    return m.empty() ? 0 : parse_ts_challenge(m[0]).value_or(0);
  }
  bool login(ConnId c, uint32_t uid, uint64_t mid, uint16_t ct, bool right_digest = true) {
    online_.insert({uid, mid, ct});
    const uint32_t key = connect(c);
    TsLogin l;
    l.client_type = ct;
    l.user_id = uid;
    l.machine_id = mid;
    l.answer = devcloud::login_digest(right_digest ? key : key + 1, mid);
    ts_.received(c, build_ts_login(l));
    auto m = take(c);
    if (m.empty()) return false;
    auto echo = parse_ts_login_echo(m[0]);
    // What follows the echo (held peer requests) stays for the test to take.
    pending_[c].assign(m.begin() + 1, m.end());
    return echo && echo->machine_id == mid && echo->user_id == uid && echo->client_type == ct &&
           echo->value == 1;
  }
  std::vector<Bytes> take(ConnId c) {
    auto o = ts_.take_outbox();
    for (auto& s : o.sends) pending_[s.conn].push_back(std::move(s.bytes));
    for (auto x : o.closes) closed_.insert(x);
    auto out = std::move(pending_[c]);
    pending_.erase(c);
    return out;
  }
  // Client `req` (machine a) asks for `b`; returns the key once `tgt` answered.
  uint32_t pair(ConnId req, uint64_t a, ConnId tgt, uint64_t b) {
    ts_.received(req, build_ts_peer(TS_MSG_PEER_REQU, 1, a, {a, b, 0}));
    auto fwd = take(tgt);
    if (fwd.size() != 1) return 0;
    auto p = parse_ts_peer(fwd[0]);
    if (!p || p->requester != a || p->target != b || !p->key) return 0;
    Bytes resp = fwd[0];
    writer(resp).u16(6, TS_MSG_PEER_RESP);
    ts_.received(tgt, resp);
    auto back = take(req);
    if (back.size() != 1 || type_of(back[0]) != TS_MSG_PEER_RESP) return 0;
    return parse_ts_peer(back[0])->key;
  }

  uint64_t now_ = 0, rnd_ = 0;
  std::set<std::tuple<uint32_t, uint64_t, uint16_t>> online_;
  devcloud::TsCore ts_;
  std::map<ConnId, std::vector<Bytes>> pending_;
  std::set<ConnId> closed_;
};

constexpr uint64_t kClient = 0x8000000000000011ull;
constexpr uint64_t kServer = 0x22;

TEST(TsLoginText, IsKeyColonMachineIdInDecimal) {
  EXPECT_EQ(ts_login_text(4000000000u, 0x8000000000000001ull), "4000000000:9223372036854775809");
  EXPECT_EQ(ts_login_text(0, 0), "0:0");
  // md5("0:0")
  EXPECT_EQ(devcloud::login_digest(0, 0), "3eac1f3c2ef5215eb9bd13e28ae0975a");
}

TEST_F(TsCoreTest, LoginNeedsTheRightDigestAndAnOnlineMachine) {
  EXPECT_TRUE(login(1, 1001, kClient, 1));
  EXPECT_FALSE(login(2, 1001, kServer, 0, false));
  EXPECT_TRUE(closed_.count(2));
  // Right digest, but the cloud does not have this machine logged in.
  const uint32_t key = connect(3);
  TsLogin l;
  l.user_id = 1001;
  l.machine_id = 0x99;
  l.answer = devcloud::login_digest(key, 0x99);
  ts_.received(3, build_ts_login(l));
  take(3);
  EXPECT_TRUE(closed_.count(3));
  // Anything but a login before it closes the connection.
  connect(4);
  ts_.received(4, build_ts_peer(TS_MSG_PEER_REQU, 1, 1, {1, 2, 0}));
  take(4);
  EXPECT_TRUE(closed_.count(4));
}

TEST_F(TsCoreTest, PeerSetUpRelaysByKeyAndClosesOnDisconnect) {
  ASSERT_TRUE(login(1, 1001, kClient, 1));
  ASSERT_TRUE(login(2, 1001, kServer, 0));
  const uint32_t key = pair(1, kClient, 2, kServer);
  ASSERT_NE(key, 0u);
  EXPECT_EQ(pair(1, kClient, 2, kServer), key);  // asked again: the same key

  // Relayed both ways, with the key in the machine-id field's low half only.
  Bytes data = rdp_data(7, 0xFFFFFFFF00000000ull | key, 1, "abc");
  ts_.received(1, data);
  auto got = take(2);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(reader(got[0]).u64(12), key);
  EXPECT_EQ(std::string(reader(got[0]).bytes(24, 3)), "abc");
  Bytes probe = msg(CLD_MSG_SPEED_TEST_REQU, 24, 0, key);
  ts_.received(2, probe);
  EXPECT_EQ(take(1).at(0), probe);
  // Unknown keys are dropped.
  ts_.received(1, rdp_data(7, key + 1, 1, "x"));
  EXPECT_TRUE(take(2).empty());

  ts_.disconnected(2);
  auto closed = take(1);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(parse_ts_peer_close(closed[0]), key);
  EXPECT_TRUE(ts_.keys().empty());
}

TEST_F(TsCoreTest, PeersOfAnotherAccountAreNotPaired) {
  ASSERT_TRUE(login(1, 1001, kClient, 1));
  ASSERT_TRUE(login(2, 1002, kServer, 0));
  ts_.received(1, build_ts_peer(TS_MSG_PEER_REQU, 1001, kClient, {kClient, kServer, 0}));
  EXPECT_TRUE(take(2).empty());
  // A requester field that is not the sender's own machine is ignored too.
  ASSERT_TRUE(login(3, 1001, kServer + 1, 0));
  ts_.received(1, build_ts_peer(TS_MSG_PEER_REQU, 1001, kClient, {kClient + 5, kServer + 1, 0}));
  EXPECT_TRUE(take(3).empty());
}

TEST_F(TsCoreTest, CloseKeyTellsBothEnds) {
  ASSERT_TRUE(login(1, 1001, kClient, 1));
  ASSERT_TRUE(login(2, 1001, kServer, 0));
  const uint32_t key = pair(1, kClient, 2, kServer);
  ASSERT_TRUE(ts_.close_key(key));
  EXPECT_EQ(parse_ts_peer_close(take(1).at(0)), key);
  EXPECT_EQ(parse_ts_peer_close(take(2).at(0)), key);
  EXPECT_FALSE(ts_.close_key(key));
}

TEST_F(TsCoreTest, UnloggedConnectionsTimeOut) {
  connect(1);
  now_ += devcloud::TsCore::kLoginTimeoutMs + 1;
  ts_.tick();
  take(1);
  EXPECT_TRUE(closed_.count(1));
}

TEST_F(TsCoreTest, RequestForATargetNotYetLoggedInWaitsForItsLogin) {
  ASSERT_TRUE(login(1, 1001, kClient, 1));
  ts_.received(1, build_ts_peer(TS_MSG_PEER_REQU, 1001, kClient, {kClient, kServer, 0}));
  // Asked twice before the target comes: it is told once.
  ts_.received(1, build_ts_peer(TS_MSG_PEER_REQU, 1001, kClient, {kClient, kServer, 0}));
  EXPECT_TRUE(take(1).empty());
  now_ += 59000;
  ts_.tick();
  ASSERT_TRUE(login(2, 1001, kServer, 0));
  auto fwd = take(2);
  ASSERT_EQ(fwd.size(), 1u);
  auto p = parse_ts_peer(fwd[0]);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->requester, kClient);
  EXPECT_NE(p->key, 0u);
  EXPECT_EQ(ts_.keys().size(), 1u);
}

TEST_F(TsCoreTest, HeldRequestsEndAfterAMinuteOrWithTheRequester) {
  ASSERT_TRUE(login(1, 1001, kClient, 1));
  ASSERT_TRUE(login(3, 1001, kClient + 1, 1));
  ts_.received(1, build_ts_peer(TS_MSG_PEER_REQU, 1001, kClient, {kClient, kServer, 0}));
  ts_.received(3, build_ts_peer(TS_MSG_PEER_REQU, 1001, kClient + 1, {kClient + 1, kServer, 0}));
  ts_.disconnected(3);
  now_ += 61000;
  ts_.tick();
  ASSERT_TRUE(login(2, 1001, kServer, 0));
  EXPECT_TRUE(take(2).empty());
  EXPECT_TRUE(ts_.keys().empty());
  // Nor does one of another account get through when its target arrives.
  ASSERT_TRUE(login(4, 2002, 0x8000000000000044ull, 1));
  ts_.received(4, build_ts_peer(TS_MSG_PEER_REQU, 2002, 0x8000000000000044ull,
                                {0x8000000000000044ull, 0x55, 0}));
  ASSERT_TRUE(login(5, 1001, 0x55, 0));
  EXPECT_TRUE(take(5).empty());
}

}  // namespace
}  // namespace zc::testing
