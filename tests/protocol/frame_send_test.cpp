#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fake_stream.h"
#include "frame_test_util.h"
#include "log_capture.h"
#include "protocol/frame.h"
#include "protocol/msg_session.h"
#include "protocol/msg_tunnel.h"
#include "protocol/msg_types.h"

namespace zc::protocol::test {
namespace {

// Says yes to everything until a test turns a switch off. Accepted messages are copied with the
// machine they were meant for, while a refused one leaves no record.
class FakeRelay : public RelayPath {
 public:
  bool ready = true;
  bool accept = true;
  bool trans_path = true;
  int asked = 0;
  std::vector<std::pair<std::vector<uint8_t>, uint64_t>> relayed;

  bool peer_ready(uint64_t) override {
    // Counts the readiness questions, so a test can prove that a message was never considered for
    // the relay.
    ++asked;
    return ready;
  }
  bool relay_send(MsgBytes m, uint64_t machine) override {
    if (accept) relayed.emplace_back(std::vector<uint8_t>(m.begin(), m.end()), machine);
    return accept;
  }
  bool use_trans_path(uint64_t) override { return trans_path; }
};

struct FrameSend : ::testing::Test {
  FakeClock clock;
  LogCapture log;
  FakeStream stream;
  FakeSession session;
  FakeRelay relay;
  // Starts without a relay, so messages with a destination go to the socket too until a test calls
  // set_relay.
  Framer framer{stream, &session};
};

TEST_F(FrameSend, DirectSendPutsTheMessageOnTheSocketAndLogsIt) {
  const struct {
    int socket;
    Packet msg;
    const char* line;
  } cases[] = {
      {kCloudSocket, build_heartbeat_requ({}, {}),
       "==>cloudsock  33, CLD_MSG_HEARTBEAT_REQU  len=36  sended=36\n"},
      {kPeerSocket, build_header_only(CLD_MSG_HEARTBEAT_RESP, {}),
       "==>0x00001234 34, CLD_MSG_HEARTBEAT_RESP  len=20  sended=20\n"},
      {kPeerSocket, build_rdp_data(3, 0x55, 9, std::vector<uint8_t>(6, 1)),
       "==>0x00001234 65535, CLD_MSG_RDP_DATA no=9 ==>30  sended=30\n"},
      {kCloudSocket, build_rdp_data_ack(3, 0x55, 12),
       "==>cloudsock  65534, CLD_MSG_RDP_DATA_ACK no=12 ==>24  sended=24\n"},
  };
  // A new stream for each case keeps sent() down to the one message. The tunnel data message has
  // 24 bytes before its payload, the 20 of the header and 4 for the number, so 6 payload bytes
  // give 30.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    LogCapture::clear();
    FakeStream s;
    Framer f(s, &session);
    const SendResult r = f.send_packet(c.socket, c.msg);
    EXPECT_EQ(r.status, SendStatus::kSent);
    EXPECT_EQ(r.value, static_cast<int>(c.msg.size()));
    EXPECT_EQ(s.sent(c.socket), bytes_of(c.msg));
    EXPECT_EQ(LogCapture::lines(), std::vector<std::string>{c.line});
  }
}

TEST_F(FrameSend, WaitsUntilTheTransportTookEveryByte) {
  // Room starts at 10 and grows by 7 a wait, so 30 bytes need at least three waits: 10 + 7 + 7 + 7
  // = 31. The framer must offer only the unsent rest each time, or bytes would show up twice.
  stream.limit_send_room(kPeerSocket, 10, 7);
  const Packet msg = numbered(CLD_MSG_REMOTE_IPPORT_REQU, 30);
  const SendResult r = framer.send_packet(kPeerSocket, msg);
  EXPECT_EQ(r.status, SendStatus::kSent);
  EXPECT_EQ(r.value, 30);
  EXPECT_EQ(stream.sent(kPeerSocket), bytes_of(msg));
  EXPECT_EQ(LogCapture::lines(),
            std::vector<std::string>{
                "==>0x00001234 31, CLD_MSG_REMOTE_IPPORT_REQU  len=30  sended=30\n"});
}

TEST_F(FrameSend, GivingUpTellsWhetherTheStreamWasCut) {
  {  // the socket breaks after part of the message went out
    FakeStream s;
    Framer f(s, &session);
    // With no growth, 10 of the 100 bytes go out and the rest waits until the third wait breaks
    // the socket. The peer then holds part of a message, so the result is kCut with the 10 bytes
    // that left, not a plain failure.
    s.limit_send_room(kPeerSocket, 10, 0);
    s.break_after_waits(kPeerSocket, 3);
    const SendResult r = f.send_packet(kPeerSocket, numbered(CLD_MSG_RDP_DATA, 100));
    EXPECT_EQ(r.status, SendStatus::kCut);
    EXPECT_EQ(r.value, 10);
  }
  {  // no room at all: the wait ends at the stall limit and nothing went out
    LogCapture::clear();
    FakeStream s;
    Framer f(s, &session);
    // The send takes 0 bytes each time, which is no error, so only the stall limit can end it. The
    // stream is still at a message boundary, hence kFailed; the value -1 appears in the log as the
    // unsigned 4294967295.
    s.limit_send_room(kCloudSocket, 0, 0);
    const uint64_t t0 = FakeClock::now();
    const SendResult r = f.send_packet(kCloudSocket, build_header_only(CLD_MSG_LOGOFF_REQU, {}));
    EXPECT_EQ(r.status, SendStatus::kFailed);
    EXPECT_EQ(r.value, -1);
    EXPECT_GT(FakeClock::now() - t0, kSendStallLimitUs);
    // The overshoot has to stay under 10 ms, so the framer may wait only in short steps: the fake
    // wait_io always uses up the full time it is given.
    EXPECT_LT(FakeClock::now() - t0, kSendStallLimitUs + 10'000);
    EXPECT_EQ(LogCapture::lines(),
              std::vector<std::string>{
                  "==>cloudsock  49, CLD_MSG_LOGOFF_REQU  len=20  sended=4294967295\n"});
  }
  {  // a transport error ends the send at once
    FakeStream s;
    Framer f(s, &session);
    s.fail_sends(kPeerSocket);
    const uint64_t t0 = FakeClock::now();
    EXPECT_EQ(f.send_packet(kPeerSocket, build_header_only(CLD_MSG_LOGOFF_REQU, {})).status,
              SendStatus::kFailed);
    // An unmoved clock proves that no wait_io with a time above zero came before the failure.
    EXPECT_EQ(FakeClock::now(), t0);
  }
}

TEST_F(FrameSend, LengthThatDoesNotFitItsBlockIsNotSent) {
  // 19 is less than a header and 25 is one more than the 24-byte block, so sending by that length
  // would read past its end.
  for (uint32_t length : {19u, 25u}) {
    Packet msg = new_packet(24, CLD_MSG_SPEED_TEST_REQU);
    // Overwrites only the length field in the header; the block keeps its size.
    msg.writer().u32(2, length);
    EXPECT_EQ(framer.send_packet(kPeerSocket, msg).status, SendStatus::kFailed);
  }
  EXPECT_TRUE(stream.sent(kPeerSocket).empty());
}

TEST_F(FrameSend, RelayKeyByType) {
  const struct {
    Packet msg;
    uint64_t key;
  } cases[] = {
      {build_rdp_data(1, 0x11, 0, {}), 0x11},
      {build_rdp_data_ack(1, 0x12, 0), 0x12},
      {build_rdp_conn(CLD_MSG_RDP_CONN_REQU, {2, 0x99}, {0x98, 0x13, 4, 0, 0}), 0x13},
      {build_rdp_conn(CLD_MSG_RDP_CONN_RESP, {2, 0x99}, {0x14, 0x98, 4, 5, 0}), 0x14},
      {build_rdp_disconn(CLD_MSG_RDP_DISCONN_REQU, {2, 0x99}, {0x15, 1, 2}), 0x15},
      {build_rdp_disconn(CLD_MSG_RDP_DISCONN_RESP, {2, 0x99}, {0x16, 1, 2}), 0x16},
      {build_heartbeat_requ({2, 0x99}, {}), 0},
      {build_speed_test_requ({2, 0x99}, 1), 0},
      {new_packet(20, CLD_MSG_RDP_CONN_REQU), 0},  // too short for its key
  };
  // The ids in front, with 0x99, are never the key of a connect or disconnect message; that comes
  // from its body. A connect request uses the second id there and its response the first, so 0x98
  // marks the wrong pick in both. A message too short to hold its key gives 0.
  for (const auto& c : cases) EXPECT_EQ(relay_key(c.msg.bytes()), c.key) << c.msg.type();
}

TEST_F(FrameSend, TunnelMessageOnTheCloudSocketGoesToTheReadyRelay) {
  framer.set_relay(&relay);
  const Packet msg = build_rdp_data(3, 0x55, 4, std::vector<uint8_t>(10, 2));
  SendResult r = framer.send_packet(kCloudSocket, msg);
  EXPECT_EQ(r.status, SendStatus::kRelayed);
  // 24 bytes before the payload plus 10 of payload; a relayed message reports its full size as a
  // direct one does.
  EXPECT_EQ(r.value, 34);
  // Must stop the test on failure, since the next lines index the first entry.
  ASSERT_EQ(relay.relayed.size(), 1u);
  EXPECT_EQ(relay.relayed[0].first, bytes_of(msg));
  EXPECT_EQ(relay.relayed[0].second, 0x55u);
  EXPECT_TRUE(stream.sent(kCloudSocket).empty());
  EXPECT_EQ(LogCapture::lines(),
            std::vector<std::string>{
                "====>> 1.Send to TS  65535, CLD_MSG_RDP_DATA mid=0x55 seq_no=4 \n"});

  // The transfer-server client not connected (no ready peer), or refusing: direct.
  for (auto set :
       {+[](FakeRelay& f) { f.ready = false; }, +[](FakeRelay& f) { f.accept = false; }}) {
    // Back to all yes, so each round has just one switch off. The assignment keeps the object in
    // place, and the framers' pointers to it stay good.
    relay = FakeRelay{};
    set(relay);
    LogCapture::clear();
    FakeStream s;
    Framer f(s, &session, &relay);
    r = f.send_packet(kCloudSocket, msg);
    EXPECT_EQ(r.status, SendStatus::kSent);
    EXPECT_EQ(s.sent(kCloudSocket), bytes_of(msg));
    EXPECT_EQ(
        LogCapture::lines(),
        std::vector<std::string>{"==>cloudsock  65535, CLD_MSG_RDP_DATA no=4 ==>34  sended=34\n"});
  }
}

TEST_F(FrameSend, TunnelMessageOnADirectSocketFollowsThePathChoice) {
  framer.set_relay(&relay);
  const Packet msg = build_rdp_conn(CLD_MSG_RDP_CONN_REQU, {2, 0x99}, {0x99, 0x77, 4, 0, 0});
  const std::string direct = "==>0x00001234 65533, CLD_MSG_RDP_CONN_REQU  len=48  sended=48\n";
  const struct {
    bool trans_path, accept;
    SendStatus status;
    std::vector<std::string> lines;
  } cases[] = {
      {true,
       true,
       SendStatus::kRelayed,
       {"send_packet ==== 1 \n", "send_packet ==== 2 \n",
        "====>> 2.Send to TS  65533, CLD_MSG_RDP_CONN_REQU mid=0x99 seq_no=153 \n"}},
      {true, false, SendStatus::kSent, {"send_packet ==== 1 \n", "send_packet ==== 2 \n", direct}},
      {false, true, SendStatus::kSent, {"send_packet ==== 1 \n", direct}},
  };
  // The numbered log lines trace the decision: the first appears in every case, the second only
  // when the trans path is chosen. A refusal after that still ends on the socket, so the caller
  // sees kSent with the same 48 bytes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines.back());
    LogCapture::clear();
    relay.trans_path = c.trans_path;
    relay.accept = c.accept;
    // The relay is shared by the cases, and the count below is for this send alone.
    relay.relayed.clear();
    const SendResult r = framer.send_packet(kPeerSocket, msg);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.value, 48);
    EXPECT_EQ(relay.relayed.size(), c.status == SendStatus::kRelayed ? 1u : 0u);
    EXPECT_EQ(LogCapture::lines(), c.lines);
  }
}

TEST_F(FrameSend, MessagesWithoutADestinationNeverAskTheRelay) {
  framer.set_relay(&relay);
  // The heartbeat has key 0 because of its type, the data message after it because its destination
  // is 0. Both have to skip the relay although it is ready.
  framer.send_packet(kCloudSocket, build_heartbeat_requ({2, 0x99}, {}));
  framer.send_packet(kPeerSocket, build_rdp_data(3, 0, 1, {}));  // destination 0
  EXPECT_EQ(relay.asked, 0);
  EXPECT_TRUE(relay.relayed.empty());
}

TEST_F(FrameSend, WhatIsSentIsReadBackWhole) {
  const Packet msgs[] = {build_heartbeat_requ({1, 2}, heartbeat_order(1, 2, 3, 4)),
                         build_rdp_data(3, 0x55, 9, std::vector<uint8_t>(2000, 7)),
                         build_header_only(CLD_MSG_LOGOFF_REQU, {1, 2})};
  for (const auto& m : msgs)
    ASSERT_EQ(framer.send_packet(kPeerSocket, m).status, SendStatus::kSent);
  // All three messages arrive as one run of bytes, so the receiver can split them only by the
  // lengths in their headers.
  stream.push(kCloudSocket, stream.sent(kPeerSocket));
  for (const auto& m : msgs) {
    RecvResult r = framer.recv_packet(kCloudSocket);
    ASSERT_EQ(r.status, RecvStatus::kMessage);
    EXPECT_EQ(bytes_of(r.packet), bytes_of(m));
  }
  // Nothing may be left over once the last message is read.
  EXPECT_EQ(framer.recv_packet(kCloudSocket).status, RecvStatus::kNothing);
}

// The cloud socket carries heartbeats, store uploads and requests from several
// threads, and a transport short of room takes a message in parts.
TEST_F(FrameSend, MessagesFromTwoThreadsNeverInterleaveOnOneSocket) {
  // Waiting for room lets the other sender run, as a real wait would.
  struct YieldingStream : FakeStream {
    void wait_io(int socket, uint32_t max_ms) override {
      FakeStream::wait_io(socket, max_ms);
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  } shared;
  Framer two{shared, &session};
  constexpr int kEach = 100;
  constexpr size_t kBody = 2000;
  shared.limit_send_room(kPeerSocket, 0, 700);
  auto sender = [&](uint8_t fill) {
    const Packet m = build_rdp_data(3, 0x55, fill, std::vector<uint8_t>(kBody, fill));
    for (int i = 0; i < kEach; ++i) two.send_packet(kPeerSocket, m);
  };
  std::thread a(sender, uint8_t{0xA1});
  std::thread b(sender, uint8_t{0xB2});
  a.join();
  b.join();

  stream.push(kCloudSocket, shared.sent(kPeerSocket));
  int whole = 0;
  for (int i = 0; i < 2 * kEach; ++i) {
    RecvResult r = framer.recv_packet(kCloudSocket);
    if (r.status != RecvStatus::kMessage) break;
    const uint8_t* body = r.packet.data() + r.packet.size() - kBody;
    if (!std::all_of(body, body + kBody, [&](uint8_t c) { return c == body[0]; })) break;
    ++whole;
  }
  EXPECT_EQ(whole, 2 * kEach);
}

}  // namespace
}  // namespace zc::protocol::test
