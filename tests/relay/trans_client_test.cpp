// The transfer-server client against a scripted server on loopback.
#include "relay/trans_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>

#include "fake_ts.h"
#include "platform/clock.h"
#include "protocol/md5.h"
#include "protocol/msg_tunnel.h"
#include "protocol/msg_types.h"
#include "relay/relay_service.h"
#include "relay/trans_client.h"

namespace zc::relay {
namespace {

using namespace zc::protocol;
using testing::Bytes;
using testing::FakeTs;
using testing::type_of;

// The first field is the role, 1 for the client side and 0 for the server side, followed by the
// user id and the machine id.
constexpr TransIdentity kClient{1, 1001, 0x8000000000000011ull};
constexpr TransIdentity kServer{0, 1001, 0x8000000000000022ull};
constexpr uint64_t kOther = 0x8000000000000033ull;
// Must not be zero: a peer request carries key 0, and peer_key() returns 0 when there is no usable
// key.
constexpr uint32_t kKey = 0x5150;

std::atomic<uint32_t> g_ticks{100000};
uint64_t fake_now_us() { return uint64_t(g_ticks.load()) * 1000; }

// The two overloads let tests pass either a vector or a Packet, whichever a builder returns, and
// get an owned copy.
Bytes bytes(const std::vector<uint8_t>& v) { return v; }
Bytes bytes(const Packet& p) { return Bytes(p.data(), p.data() + p.size()); }
MsgReader rd(const Bytes& m) { return MsgReader(m.data(), m.size()); }

// Records relayed messages; replies with the scripted answer when one is set.
class Sink : public TsMessageSink {
 public:
  bool on_ts_message(std::span<uint8_t> buffer, size_t length, uint64_t from) override {
    last_from_ = from;
    std::lock_guard<std::mutex> lock(mu_);
    got_.emplace_back(buffer.begin(), buffer.begin() + length);
    cv_.notify_all();
    if (reply_.empty()) return false;
    std::copy(reply_.begin(), reply_.end(), buffer.begin());
    return true;
  }
  void on_peer_closed(uint64_t machine) override {
    std::lock_guard<std::mutex> lock(mu_);
    closed_.push_back(machine);
  }
  std::vector<uint64_t> closed() {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }
  void reply_with(Bytes m) {
    std::lock_guard<std::mutex> lock(mu_);
    reply_ = std::move(m);
  }
  std::optional<Bytes> next(int timeout_ms = 3000) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return !got_.empty(); }))
      return std::nullopt;
    Bytes m = std::move(got_.front());
    got_.pop_front();
    return m;
  }

  uint64_t last_from() const { return last_from_.load(); }

 private:
  std::atomic<uint64_t> last_from_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Bytes> got_;
  Bytes reply_;
  std::vector<uint64_t> closed_;
};

template <class F>
bool eventually(F f, int timeout_ms = 3000) {
  for (int i = 0; i < timeout_ms / 5; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return f();
}

class RelayClient : public ::testing::Test {
 protected:
  void SetUp() override {
    g_ticks = 100000;
    platform::set_clock_source(fake_now_us);
  }
  void TearDown() override {
    service_.stop_relay_service();
    platform::set_clock_source(nullptr);
  }

  // Connects a client of identity `me` and answers its login.
  std::shared_ptr<trans_client> login(const TransIdentity& me, bool echo = true) {
    service_.start_relay_service(&sink_);
    service_.init_trans("127.0.0.1", ts_.port(), me);
    EXPECT_TRUE(ts_.accept());
    EXPECT_TRUE(ts_.send(build_ts_challenge(777)));
    auto l = ts_.recv_type(TS_MSG_LOGIN);
    EXPECT_TRUE(l);
    if (!l) return nullptr;
    auto parsed = parse_ts_login(*l);
    EXPECT_TRUE(parsed);
    const std::string text = ts_login_text(777, me.machine_id);
    char digest[33];
    protocol::md5_hex(text.data(), text.size(), digest);
    EXPECT_EQ(parsed->answer, std::string(digest, 32));
    EXPECT_EQ(rd(*l).u64(12), me.machine_id);
    if (echo) {
      TsLogin e{me.client_type, kTsLoginValue, me.user_id, me.machine_id, {}};
      EXPECT_TRUE(ts_.send(build_ts_login_echo(e)));
      EXPECT_TRUE(eventually([&] { return service_.current()->logged_in(); }));
    }
    return service_.current();
  }
  // Client side: registers kServer's machine and answers with kKey.
  void make_ready(trans_client& c) {
    c.relay_peer(kServer.machine_id);
    auto requ = ts_.recv_type(TS_MSG_PEER_REQU);
    ASSERT_TRUE(requ);
    Bytes resp = bytes(build_ts_peer(TS_MSG_PEER_RESP, kServer.user_id, kServer.machine_id,
                                     {kClient.machine_id, kServer.machine_id, kKey}));
    ASSERT_TRUE(ts_.send(resp));
    ASSERT_TRUE(eventually([&] { return service_.peer_ready(kServer.machine_id); }));
  }

  TransOptions options_{50};
  RelayService service_{options_};
  FakeTs ts_;
  Sink sink_;
};

TEST_F(RelayClient, PendingPeerIsRequestedOnlyOnceTheLoginEchoMatches) {
  service_.start_relay_service(&sink_);
  service_.init_trans("127.0.0.1", ts_.port(), kClient);
  service_.relay_peer(kServer.machine_id);  // before the connection is up: queued
  ASSERT_TRUE(ts_.accept());
  ASSERT_TRUE(ts_.send(build_ts_challenge(9)));
  ASSERT_TRUE(ts_.recv_type(TS_MSG_LOGIN));
  // An echo of another identity is ignored.
  TsLogin wrong{1, kTsLoginValue, 1001, kOther, {}};
  ASSERT_TRUE(ts_.send(build_ts_login_echo(wrong)));
  EXPECT_FALSE(ts_.recv_type(TS_MSG_PEER_REQU, 300));
  TsLogin right{1, kTsLoginValue, 1001, kClient.machine_id, {}};
  ASSERT_TRUE(ts_.send(build_ts_login_echo(right)));
  auto requ = ts_.recv_type(TS_MSG_PEER_REQU);
  ASSERT_TRUE(requ);
  auto p = parse_ts_peer(*requ);
  EXPECT_EQ(p->requester, kClient.machine_id);
  EXPECT_EQ(p->target, kServer.machine_id);
  // The requester has no key to offer; it arrives in the response.
  EXPECT_EQ(p->key, 0u);
  EXPECT_FALSE(service_.peer_ready(kServer.machine_id));
  // Not yet answered: asking again sends another request.
  service_.relay_peer(kServer.machine_id);
  EXPECT_TRUE(ts_.recv_type(TS_MSG_PEER_REQU));
}

TEST_F(RelayClient, ReadyPeerTakesRelayedSendsUnderItsKeyUntilThePeerIsClosed) {
  auto c = login(kClient);
  ASSERT_TRUE(c);
  make_ready(*c);
  const Packet data = build_rdp_conn(CLD_MSG_RDP_CONN_REQU, {kClient.user_id, kClient.machine_id},
                                     {kClient.machine_id, kServer.machine_id, 42, 0, 0});
  ASSERT_TRUE(service_.relay_send(data.bytes(), kServer.machine_id));
  auto got = ts_.recv_type(CLD_MSG_RDP_CONN_REQU);
  ASSERT_TRUE(got);
  // On the wire, offset 12 carries the pairing key in place of the machine id the packet was built
  // with. The bytes after the 20-byte header pass unchanged.
  EXPECT_EQ(rd(*got).u64(12), uint64_t{kKey});
  EXPECT_TRUE(std::equal(got->begin() + 20, got->end(), data.data() + 20));

  // Over 2048 bytes is refused, and nothing reaches the wire.
  Packet big = new_packet(2049, CLD_MSG_RDP_DATA, {kClient.user_id, kServer.machine_id});
  // The limit holds on both ways out, through the service and directly on the client, although the
  // peer is ready.
  EXPECT_FALSE(service_.relay_send(big.bytes(), kServer.machine_id));
  EXPECT_FALSE(c->send(big.bytes()));

  // The close message names just the key; the client has to find the machine it belongs to, which
  // the sink's list confirms.
  ASSERT_TRUE(ts_.send(bytes(build_ts_peer_close(kKey))));
  ASSERT_TRUE(eventually([&] { return !service_.peer_ready(kServer.machine_id); }));
  // The session hears of it, so that its tunnels re-send what was in flight.
  EXPECT_TRUE(
      eventually([&] { return sink_.closed() == std::vector<uint64_t>{kServer.machine_id}; }));
  EXPECT_FALSE(service_.relay_send(data.bytes(), kServer.machine_id));
  EXPECT_FALSE(ts_.recv_type(CLD_MSG_RDP_CONN_REQU, 200));
}

TEST_F(RelayClient, ProbesGoToReadyPeersAndKeepAlivesEverySixteenTicks) {
  auto c = login(kClient);
  ASSERT_TRUE(c);
  make_ready(*c);
  int keepalives = 0, probes = 0;
  uint32_t last_seq = 0;
  // Two keep-alives at one per sixteen ticks take 32 ticks. The cap of 200 messages ends the loop
  // if keep-alives never come.
  for (int i = 0; i < 200 && keepalives < 2; ++i) {
    auto m = ts_.recv(1000);
    ASSERT_TRUE(m);
    if (type_of(*m) == TS_MSG_KEEPALIVE) {
      ++keepalives;
      EXPECT_EQ(m->size(), 20u);
      // A keep-alive is a bare header and belongs to no pairing, hence key 0.
      EXPECT_EQ(rd(*m).u64(12), 0u);
    } else if (type_of(*m) == CLD_MSG_SPEED_TEST_REQU) {
      ++probes;
      EXPECT_EQ(rd(*m).u64(12), uint64_t{kKey});
      // Sequence numbers start at 1 and leave no gap, so a lost or repeated probe fails here.
      EXPECT_EQ(rd(*m).u32(20), last_seq + 1);
      last_seq = rd(*m).u32(20);
    }
  }
  EXPECT_EQ(keepalives, 2);
  // Ticks 1..32 carry a probe each once the peer is ready (a few were before it).
  EXPECT_GE(probes, 28);
  EXPECT_LE(probes, 32);
}

TEST_F(RelayClient, ServerKeepAliveIsSkippedAndProbesAreEchoed) {
  auto c = login(kServer);
  ASSERT_TRUE(c);
  // Sent ahead of the probe, so that any answer to it would be the first message read below, where
  // the echo is expected.
  ASSERT_TRUE(ts_.send(bytes(build_ts_keepalive(0))));
  Bytes probe = bytes(build_speed_test_requ({kClient.user_id, kKey}, 7));
  ASSERT_TRUE(ts_.send(probe));
  auto echo = ts_.recv();
  ASSERT_TRUE(echo);
  Bytes expected = probe;
  // The echo is the probe with its type changed: key, sequence number and length stay as they
  // were.
  MsgWriter(expected.data(), expected.size()).u16(6, CLD_MSG_SPEED_TEST_RESP);
  EXPECT_EQ(*echo, expected);
  // The server side sends neither probes nor keep-alives.
  EXPECT_FALSE(ts_.recv(400));
}

TEST_F(RelayClient, ForwardedPeerRequestIsTakenOnlyByTheServerSideTarget) {
  auto c = login(kServer);
  ASSERT_TRUE(c);
  // The target is a third machine, so this client must neither answer nor register the requester.
  const TsPeer other{kClient.machine_id, kOther, kKey};
  ASSERT_TRUE(ts_.send(build_ts_peer(TS_MSG_PEER_REQU, 1001, kClient.machine_id, other)));
  EXPECT_FALSE(ts_.recv(300));
  EXPECT_TRUE(c->peers().empty());
  const TsPeer mine{kClient.machine_id, kServer.machine_id, kKey};
  ASSERT_TRUE(ts_.send(build_ts_peer(TS_MSG_PEER_REQU, 1001, kClient.machine_id, mine)));
  auto resp = ts_.recv();
  ASSERT_TRUE(resp);
  EXPECT_EQ(type_of(*resp), TS_MSG_PEER_RESP);
  EXPECT_EQ(parse_ts_peer(*resp)->key, kKey);
  // The server side files the peer under the requester's machine id, and is ready as soon as it
  // has answered.
  EXPECT_TRUE(service_.peer_ready(kClient.machine_id));
}

TEST_F(RelayClient, ClientSideIgnoresAForwardedPeerRequest) {
  auto c = login(kClient);
  ASSERT_TRUE(c);
  // The target is this very machine, so its client role is what makes it ignore the request.
  const TsPeer requ{kServer.machine_id, kClient.machine_id, kKey};
  ASSERT_TRUE(ts_.send(build_ts_peer(TS_MSG_PEER_REQU, 1001, kServer.machine_id, requ)));
  EXPECT_FALSE(ts_.recv_type(TS_MSG_PEER_RESP, 300));
  EXPECT_TRUE(c->peers().empty());
}

TEST_F(RelayClient, RelayedMessagesReachTheSinkWithTheMachineIdTheyConcern) {
  auto c = login(kServer);
  ASSERT_TRUE(c);
  ASSERT_TRUE(ts_.send(build_ts_peer(TS_MSG_PEER_REQU, 1001, kClient.machine_id,
                                     {kClient.machine_id, kServer.machine_id, kKey})));
  ASSERT_TRUE(ts_.recv_type(TS_MSG_PEER_RESP));

  // Unknown key: dropped.
  Packet stray = build_rdp_conn(CLD_MSG_RDP_CONN_REQU, {1001, kKey + 1}, {1, 2, 3, 0, 0});
  ASSERT_TRUE(ts_.send(bytes(stray)));
  EXPECT_FALSE(sink_.next(200));

  // A request gets the own machine id and its reply goes back under the key.
  Packet requ = build_rdp_conn(CLD_MSG_RDP_CONN_REQU, {1001, kKey},
                               {kClient.machine_id, kServer.machine_id, 42, 0, 0});
  Packet resp = build_rdp_conn(CLD_MSG_RDP_CONN_RESP, {1001, kClient.machine_id},
                               {kClient.machine_id, kServer.machine_id, 42, 7, 0});
  sink_.reply_with(bytes(resp));
  ASSERT_TRUE(ts_.send(bytes(requ)));
  auto got = sink_.next();
  ASSERT_TRUE(got);
  EXPECT_EQ(rd(*got).u64(12), kServer.machine_id);
  EXPECT_EQ(sink_.last_from(), kClient.machine_id) << "the key's owner goes with the message";
  auto back = ts_.recv_type(CLD_MSG_RDP_CONN_RESP);
  ASSERT_TRUE(back);
  EXPECT_EQ(rd(*back).u64(12), uint64_t{kKey});
  EXPECT_EQ(rd(*back).u32(40), 7u);
  sink_.reply_with({});

  // A disconnect names the peer; an error answer passes as it is.
  Packet disc =
      build_rdp_disconn(CLD_MSG_RDP_DISCONN_REQU, {1001, kKey}, {kServer.machine_id, 1, 2});
  ASSERT_TRUE(ts_.send(bytes(disc)));
  got = sink_.next();
  ASSERT_TRUE(got);
  EXPECT_EQ(rd(*got).u64(12), kClient.machine_id);
  Bytes err(24, 0);
  MsgWriter w(err.data(), err.size());
  w.u16(0, cld_msg_header_flag);
  w.u32(2, 24);
  w.u16(6, CLD_MSG_ERROR_RESP);
  w.u64(12, kKey);
  w.u32(20, 5);
  ASSERT_TRUE(ts_.send(err));
  got = sink_.next();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, err);
}

TEST_F(RelayClient, ProbeAnswersStoppedForOver4000MsGiveKeyZeroAndNoNewRequest) {
  auto c = login(kClient);
  ASSERT_TRUE(c);
  make_ready(*c);
  // Before any answer the key is usable.
  EXPECT_EQ(c->peer_key(kServer.machine_id), kKey);
  auto probe = ts_.recv_type(CLD_MSG_SPEED_TEST_REQU);
  ASSERT_TRUE(probe);
  // Changing the type turns the probe into its own answer, with key and sequence number already
  // matching.
  MsgWriter(probe->data(), probe->size()).u16(6, CLD_MSG_SPEED_TEST_RESP);
  const uint32_t answered = g_ticks.load();
  ASSERT_TRUE(ts_.send(*probe));
  // The answer must be processed before the clock moves, or it would be stamped with the later
  // tick and shift the limit.
  ASSERT_TRUE(eventually([&] { return c->peers().at(0).responses > 0; }));
  const uint8_t x[1] = {'x'};
  const Packet data = build_rdp_data(0, kServer.machine_id, 1, x);
  // The clock stood at 100000 when the answer came, so with 4000 ms the key still works at 104000
  // and is withheld at 104001.
  g_ticks = answered + kProbeAnswerLimitMs;
  EXPECT_TRUE(service_.relay_send(data.bytes(), kServer.machine_id));
  g_ticks = answered + kProbeAnswerLimitMs + 1;
  EXPECT_EQ(c->peer_key(kServer.machine_id), 0u);
  EXPECT_FALSE(service_.relay_send(data.bytes(), kServer.machine_id));
  // The peer stays registered although its key is withheld, which is why asking for it again sends
  // no request.
  EXPECT_TRUE(service_.peer_ready(kServer.machine_id));
  service_.relay_peer(kServer.machine_id);
  EXPECT_FALSE(ts_.recv_type(TS_MSG_PEER_REQU, 300));
}

struct HostileCase {
  const char* name;
  uint16_t flag;
  uint32_t length;
};

// Reuses the fixture's login and pairing, with the header values supplied as the parameter.
class RelayClientHostileHeader : public RelayClient,
                                 public ::testing::WithParamInterface<HostileCase> {};

TEST_P(RelayClientHostileHeader, ClosesTheConnection) {
  auto c = login(kClient);
  ASSERT_TRUE(c);
  make_ready(*c);
  // Only a header is sent, so the client has to decide without a body. The key is that of a ready
  // peer and cannot be the cause of the close.
  Bytes h(20, 0);
  MsgWriter w(h.data(), h.size());
  w.u16(0, GetParam().flag);
  w.u32(2, GetParam().length);
  w.u16(6, CLD_MSG_RDP_DATA);
  w.u64(12, kKey);
  ASSERT_TRUE(ts_.send(h));
  EXPECT_TRUE(ts_.closed_by_peer());
  EXPECT_TRUE(eventually([&] { return !c->connected(); }));
  // Losing the connection also ends the readiness of its peers, without a close message for the
  // key.
  EXPECT_FALSE(service_.peer_ready(kServer.machine_id));
}

INSTANTIATE_TEST_SUITE_P(Cases, RelayClientHostileHeader,
                         ::testing::Values(HostileCase{"ShortLength", cld_msg_header_flag, 19},
                                           HostileCase{"LongLength", cld_msg_header_flag, 2049},
                                           HostileCase{"WrongMagic", 0x1234, 24}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(RelayClient, UseTransServerAsksAgainUnlessTheSameServerIsConnected) {
  // True means that the caller should ask the cloud for a server; no client exists yet.
  EXPECT_TRUE(service_.use_trans_server(3));
  auto c = login(kClient);
  ASSERT_TRUE(c);
  EXPECT_FALSE(service_.use_trans_server(3));
  // The call on the left runs first and drops the current client, which the right side then
  // checks. Server 0 returns false and leaves the remembered id at 3.
  EXPECT_TRUE(service_.use_trans_server(0) == false && service_.current() == nullptr);
  EXPECT_EQ(service_.trans_server_id(), 3);
  EXPECT_TRUE(ts_.closed_by_peer());
  // The same id gives true this time, because no client is connected to it any longer.
  EXPECT_TRUE(service_.use_trans_server(3));
}

TEST_F(RelayClient, StopClosesTheClientAndJoinsPromptly) {
  auto c = login(kClient);
  ASSERT_TRUE(c);
  make_ready(*c);
  std::weak_ptr<trans_client> weak = c;
  // The test gives up its own reference, so the expired weak pointer below proves that stopping
  // released the last one.
  c.reset();
  const auto t0 = std::chrono::steady_clock::now();
  service_.stop_relay_service();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
  EXPECT_FALSE(service_.running());
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(ts_.closed_by_peer());
  // A new session starts it again.
  service_.start_relay_service(&sink_);
  EXPECT_TRUE(service_.running());
}

}  // namespace
}  // namespace zc::relay
