// Two transfer-server clients against the development cloud's real transfer
// server: each machine logs in at the cloud first (a libudt session), then
// its client logs in to the transfer server the cloud names.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>

#include "e2e/cloud_process.h"
#include "e2e/udt_client.h"
#include "protocol/msg_ts.h"
#include "protocol/msg_tunnel.h"
#include "protocol/msg_types.h"
#include "relay/relay_service.h"
#include "relay/trans_client.h"

namespace zc::relay {
namespace {

using namespace zc::protocol;
using zc::testing::CloudProcess;
using zc::testing::HostPort;
using zc::testing::UdtClient;

class UdtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { UDT::startup(); }
  void TearDown() override { UDT::cleanup(); }
};
// Registered during static initialisation, so the UDT library is up before the first test opens a
// session. GoogleTest takes ownership of the object and deletes it.
const auto* const kUdtEnv = ::testing::AddGlobalTestEnvironment(new UdtEnvironment);

using Bytes = std::vector<uint8_t>;

class Sink : public TsMessageSink {
 public:
  bool on_ts_message(std::span<uint8_t> buffer, size_t length, uint64_t from) override {
    last_from_ = from;
    std::lock_guard<std::mutex> lock(mu_);
    got_.emplace_back(buffer.begin(), buffer.begin() + length);
    cv_.notify_all();
    if (!answer_) return false;
    // Answers a connection request as the tunnel would.
    MsgWriter(buffer.data(), length).u16(6, CLD_MSG_RDP_CONN_RESP);
    MsgWriter(buffer.data(), length).u32(rdp_conn::kResult, 77);
    return true;
  }
  std::optional<Bytes> next(int timeout_ms = 3000) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return !got_.empty(); }))
      return std::nullopt;
    Bytes m = std::move(got_.front());
    got_.pop_front();
    return m;
  }
  std::atomic<bool> answer_{false};

  uint64_t last_from() const { return last_from_.load(); }

 private:
  std::atomic<uint64_t> last_from_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Bytes> got_;
};

// Tries about every 10 ms, 500 times for the default 5000, and once more after the last sleep. The
// time f itself takes comes on top.
template <class F>
bool eventually(F f, int timeout_ms = 5000) {
  for (int i = 0; i < timeout_ms / 10; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return f();
}

// Members are destroyed in reverse order, so relay goes before the sink whose address it was
// given.
struct Machine {
  UdtClient cloud;
  TransIdentity id;
  Sink sink;
  RelayService relay;
};

class RelayCloud : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(cloud_.start()); }
  // Both relays are stopped while the cloud still runs, so neither is left working against a
  // server that has gone.
  void TearDown() override {
    cli_.relay.stop_relay_service();
    srv_.relay.stop_relay_service();
    EXPECT_EQ(cloud_.stop(), 0);
  }

  // The dispatcher is asked first over a connection local to this function; the session with the
  // cloud server belongs to the machine and stays open after the return.
  void login(Machine& m, uint16_t client_type, const std::string& finger) {
    UdtClient d;
    ASSERT_TRUE(d.connect(cloud_.dispatcher().host, cloud_.dispatcher().port));
    ASSERT_TRUE(d.request(zc::testing::cloud_requ(), CLD_MSG_CLOUD_RESP));
    const HostPort& s = cloud_.servers()[0];
    ASSERT_TRUE(m.cloud.connect(s.host, s.port));
    auto r = m.cloud.request(
        zc::testing::login_requ("alice", "alice-secret", client_type, finger, finger),
        CLD_MSG_LOGIN_RESP);
    ASSERT_TRUE(r);
    // The ids come from the login response, so they are the ones the cloud assigned or confirmed
    // for this finger, and the relay logs in with the same ones.
    m.id = {client_type, zc::testing::reader(*r).u32(8), zc::testing::reader(*r).u64(12)};
    // The cloud names its transfer server.
    r = m.cloud.request(zc::testing::u64_requ(CLD_MSG_TRANS_SERVER_REQU, 1),
                        CLD_MSG_TRANS_SERVER_RESP);
    ASSERT_TRUE(r);
    // The host is a text field of 16 bytes at offset 22, which puts the port right behind it at
    // 38.
    const std::string host = zc::testing::reader(*r).text(22, 16);
    const uint16_t port = zc::testing::reader(*r).u16(38);
    m.relay.start_relay_service(&m.sink);
    m.relay.init_trans(host, std::to_string(port), m.id);
    ASSERT_TRUE(eventually([&] { return m.relay.current()->logged_in(); }));
  }
  // Only the client asks for the pairing; the server side learns of it from the forwarded request.
  // Its readiness is checked without waiting, because it registers the peer when it answers, and
  // the client becomes ready on that answer.
  void pair() {
    login(srv_, 0, "srv01");
    login(cli_, 1, "cli01");
    cli_.relay.relay_peer(srv_.id.machine_id);
    ASSERT_TRUE(eventually([&] { return cli_.relay.peer_ready(srv_.id.machine_id); }));
    ASSERT_TRUE(srv_.relay.peer_ready(cli_.id.machine_id));
  }

  CloudProcess cloud_;
  Machine cli_, srv_;
};

TEST_F(RelayCloud, TunnelMessagesAreRelayedBothWaysAndOversizeIsRefused) {
  pair();
  srv_.sink.answer_ = true;
  const Packet requ = build_rdp_conn(CLD_MSG_RDP_CONN_REQU, {cli_.id.user_id, cli_.id.machine_id},
                                     {cli_.id.machine_id, srv_.id.machine_id, 42, 0, 0});
  ASSERT_TRUE(cli_.relay.relay_send(requ.bytes(), srv_.id.machine_id));
  auto got = srv_.sink.next();
  ASSERT_TRUE(got);
  // The request left with the client's machine id at offset 12 and arrives with the receiver's own
  // id there. The relay rewrites that field, so the comparison below starts after the 20-byte
  // header.
  EXPECT_EQ(MsgReader(got->data(), got->size()).u64(12), srv_.id.machine_id);
  EXPECT_TRUE(std::equal(got->begin() + 20, got->end(), requ.data() + 20));
  // The target's reply travels back to the requester.
  auto back = cli_.sink.next();
  ASSERT_TRUE(back);
  EXPECT_EQ(MsgReader(back->data(), back->size()).u16(6), CLD_MSG_RDP_CONN_RESP);
  // 77 is the value the server's sink wrote, which shows that this is its reply and not the
  // request coming back.
  EXPECT_EQ(MsgReader(back->data(), back->size()).u32(rdp_conn::kResult), 77u);
  EXPECT_EQ(MsgReader(back->data(), back->size()).u64(12), cli_.id.machine_id);

  // Data from the server side, the largest that fits, then one byte too many.
  std::vector<uint8_t> payload(kRdpDataMax, 0x5A);
  const Packet data = build_rdp_data(3, cli_.id.machine_id, 9, payload);
  ASSERT_TRUE(srv_.relay.relay_send(data.bytes(), cli_.id.machine_id));
  got = cli_.sink.next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), data.size());
  EXPECT_TRUE(std::equal(got->begin() + 20, got->end(), data.data() + 20));
  // The size alone is the reason for refusal here: the peer is ready and has just taken a full
  // payload.
  Packet big = new_packet(kTsMaxMessage + 1, CLD_MSG_RDP_DATA, {3, cli_.id.machine_id});
  EXPECT_FALSE(srv_.relay.relay_send(big.bytes(), cli_.id.machine_id));
  // Probes through the relay are answered by the other client.
  ASSERT_TRUE(eventually([&] {
    for (const auto& p : cli_.relay.current()->peers()) {
      if (p.probes_sent > 0 && cli_.relay.current()->peer_key(p.machine_id) != 0) return true;
    }
    return false;
  }));
  EXPECT_TRUE(cli_.relay.current()->connected());
  EXPECT_TRUE(srv_.relay.current()->connected());
}

TEST_F(RelayCloud, ClosedKeyEndsRelayingAtBothEnds) {
  pair();
  // The control command names the pairing by its key, so the key is read while the peer is still
  // ready.
  const uint32_t key = cli_.relay.current()->peer_key(srv_.id.machine_id);
  ASSERT_NE(key, 0u);
  EXPECT_EQ(cloud_.control("ts-close " + std::to_string(key)), "ok");
  ASSERT_TRUE(eventually([&] { return !cli_.relay.peer_ready(srv_.id.machine_id); }));
  ASSERT_TRUE(eventually([&] { return !srv_.relay.peer_ready(cli_.id.machine_id); }));
  const Packet requ = build_rdp_conn(CLD_MSG_RDP_CONN_REQU, {cli_.id.user_id, cli_.id.machine_id},
                                     {cli_.id.machine_id, srv_.id.machine_id, 42, 0, 0});
  // Without a ready peer the send fails at once; the same packet is sent again below, after the
  // new pairing.
  EXPECT_FALSE(cli_.relay.relay_send(requ.bytes(), srv_.id.machine_id));
  // Asking again gives a fresh key.
  cli_.relay.relay_peer(srv_.id.machine_id);
  ASSERT_TRUE(eventually([&] { return cli_.relay.peer_ready(srv_.id.machine_id); }));
  EXPECT_TRUE(cli_.relay.relay_send(requ.bytes(), srv_.id.machine_id));
  EXPECT_TRUE(srv_.sink.next());
}

}  // namespace
}  // namespace zc::relay
