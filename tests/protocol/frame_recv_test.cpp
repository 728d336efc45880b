/*
 * Scripts the bytes a Framer finds on a socket and checks what recv_packet makes of them: a whole
 * message, nothing yet, a dropped header or a socket to close. Besides status and fault, the tests
 * look at how many bytes stay unread, since that shows whether the next call starts at a message
 * boundary. The log lines and the sockets reported to the session are compared as well.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fake_stream.h"
#include "frame_test_util.h"
#include "log_capture.h"
#include "protocol/frame.h"
#include "protocol/msg_types.h"

namespace zc::protocol::test {
namespace {

// The framer is declared last because it is built from the stream and the session, and members are
// destroyed in reverse order.
struct FrameRecv : ::testing::Test {
  FakeClock clock;
  LogCapture log;
  FakeStream stream;
  FakeSession session;
  Framer framer{stream, &session};

  // A blocked recv means that more bytes were asked for than readable_bytes had offered, which
  // would stall the thread on a synchronous socket.
  void TearDown() override { EXPECT_EQ(stream.blocked_recvs(), 0) << "a recv waited for bytes"; }
};

// Writes a header alone, so a test can announce a flag or length that the bytes behind it don't
// bear out.
std::vector<uint8_t> header_bytes(uint16_t flag, uint32_t length, uint16_t type) {
  std::vector<uint8_t> h(kMsgHeaderSize);
  MsgWriter w(h.data(), h.size());
  MsgHeader hd;
  hd.flag = flag;
  hd.length = length;
  hd.type = type;
  write_header(w, hd);
  return h;
}

TEST_F(FrameRecv, HeaderOnlyMessageReadsNoPayload) {
  const Packet msg = new_packet(20, CLD_MSG_HEARTBEAT_RESP, {5, 0x77});
  stream.push(kCloudSocket, bytes_of(msg));
  // Announces 30 bytes but brings only its own 20. They serve to show any reading past the end of
  // the first message.
  stream.push(kCloudSocket, header_bytes(cld_msg_header_flag, 30, CLD_MSG_SPEED_TEST_REQU));

  RecvResult r = framer.recv_packet(kCloudSocket);
  ASSERT_EQ(r.status, RecvStatus::kMessage);
  EXPECT_EQ(bytes_of(r.packet), bytes_of(msg));
  // The one recv is for the header; an empty body must not cause a second.
  EXPECT_EQ(stream.recv_calls(), 1);
  EXPECT_EQ(stream.readable_bytes(kCloudSocket), 20);  // the next header is untouched
  EXPECT_EQ(session.received, std::vector<int>{kCloudSocket});
  EXPECT_EQ(LogCapture::lines(),
            std::vector<std::string>{"<==cloudsock  34, CLD_MSG_HEARTBEAT_RESP\n"});
}

TEST_F(FrameRecv, NineteenBytesWaitForTheTwentieth) {
  const std::vector<uint8_t> msg = bytes_of(new_packet(20, CLD_MSG_LOGOFF_RESP));
  // An incomplete header has to stay in the socket: the call only looks at the count, so the
  // single byte pushed later completes the same 20 bytes.
  stream.push(kPeerSocket, {msg.begin(), msg.begin() + 19});

  RecvResult r = framer.recv_packet(kPeerSocket);
  EXPECT_EQ(r.status, RecvStatus::kNothing);
  EXPECT_EQ(stream.readable_bytes(kPeerSocket), 19);
  EXPECT_EQ(LogCapture::lines(), std::vector<std::string>{"recv_packet error: buffsize = 19 \n"});
  EXPECT_TRUE(session.received.empty());

  stream.push(kPeerSocket, {msg.back()});
  r = framer.recv_packet(kPeerSocket);
  ASSERT_EQ(r.status, RecvStatus::kMessage);
  EXPECT_EQ(bytes_of(r.packet), msg);
}

TEST_F(FrameRecv, EmptySocketAndBrokenSocket) {
  EXPECT_EQ(framer.recv_packet(kPeerSocket).status, RecvStatus::kNothing);
  // From here readable_bytes gives -1 instead of 0, which is what tells a broken socket from an
  // idle one.
  stream.set_state(kPeerSocket, kSocketBroken);
  const RecvResult r = framer.recv_packet(kPeerSocket);
  EXPECT_EQ(r.status, RecvStatus::kDropped);
  EXPECT_EQ(r.fault, RecvFault::kSocket);
  EXPECT_TRUE(LogCapture::lines().empty());
}

TEST_F(FrameRecv, BadFlagConsumesTwentyBytesAndTheStreamGoesOn) {
  stream.push(kPeerSocket, header_bytes(0x90EC, 20, CLD_MSG_HEARTBEAT_REQU));
  const Packet next = numbered(CLD_MSG_SPEED_TEST_REQU, 24);
  stream.push(kPeerSocket, bytes_of(next));

  RecvResult r = framer.recv_packet(kPeerSocket);
  EXPECT_EQ(r.status, RecvStatus::kDropped);
  EXPECT_EQ(r.fault, RecvFault::kFlag);
  // 44 bytes were pushed and the bad header took 20, so the next message is still whole.
  EXPECT_EQ(stream.readable_bytes(kPeerSocket), 24);
  EXPECT_EQ(
      LogCapture::lines(),
      std::vector<std::string>{"recv_packet error: header.flag isn't cld_msg_header_flag \n"});

  r = framer.recv_packet(kPeerSocket);
  ASSERT_EQ(r.status, RecvStatus::kMessage);
  EXPECT_EQ(bytes_of(r.packet), bytes_of(next));
}

// The three pieces of a body, the later two `gap_ms` apart.
struct PieceCase {
  // Applies to each pause, not to the sum: at 1000 the body takes two seconds in all and still
  // arrives whole, while 1100 goes over the limit in the first pause.
  uint64_t gap_ms;
  bool whole;
};

TEST_F(FrameRecv, BodyInPiecesIsWholeAndAStallOverOneSecondIsTakenUpByTheNextCall) {
  for (const PieceCase c : {PieceCase{900, true}, PieceCase{1000, true}, PieceCase{1100, false}}) {
    SCOPED_TRACE(c.gap_ms);
    LogCapture::clear();
    const std::vector<uint8_t> msg = bytes_of(numbered(CLD_MSG_RDP_DATA, 324, {9, 0x42}));
    const uint64_t t0 = FakeClock::now();
    // The 324 bytes are cut at 120 and 220, so the first piece holds the 20-byte header and 100
    // bytes of body.
    stream.push(kPeerSocket, {msg.begin(), msg.begin() + 120});
    stream.push_at(kPeerSocket, t0 + c.gap_ms * 1000, {msg.begin() + 120, msg.begin() + 220});
    stream.push_at(kPeerSocket, t0 + 2 * c.gap_ms * 1000, {msg.begin() + 220, msg.end()});

    RecvResult r = framer.recv_packet(kPeerSocket);
    if (!c.whole) {
      // The receive thread is let go; what came is kept for the socket.
      EXPECT_EQ(r.status, RecvStatus::kNothing);
      EXPECT_EQ(r.fault, RecvFault::kTimeout);
      EXPECT_EQ(LogCapture::lines(),
                std::vector<std::string>{"recv_packet error: Recv timeout \n"});
      // The pieces were due 1.1 and 2.2 seconds after t0, so both are readable now. The second
      // call must go on with the kept header and body, because the socket no longer holds them.
      FakeClock::advance_us(10'000'000);  // the late pieces land
      r = framer.recv_packet(kPeerSocket);
    }
    ASSERT_EQ(r.status, RecvStatus::kMessage);
    EXPECT_EQ(bytes_of(r.packet), msg);
    // The rounds share one stream, so a byte left over here would be read as the start of the next
    // round's header.
    EXPECT_EQ(stream.readable_bytes(kPeerSocket), 0);
  }
}

TEST_F(FrameRecv, LengthsThatCannotBeFramedCloseTheSocket) {
  const struct {
    uint32_t length;
    const char* line;
  } cases[] = {
      {0, "error: receive size > pakge.len, can't happen \n"},
      {19, "error: receive size > pakge.len, can't happen \n"},
      {kMaxMessageSize + 1, "recv_packet error: length 16777217 is above the frame limit \n"},
      {0xFFFFFFFF, "recv_packet error: length 4294967295 is above the frame limit \n"},
  };
  // Each case gets its own stream and framer, because a socket that has to be closed is of no use
  // to the next one. The lengths lie just outside the allowed range, 19 below the header size and
  // 16777217 above the limit, and at the extremes of the field.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    LogCapture::clear();
    FakeStream s;
    Framer f(s, &session);
    s.push(kPeerSocket, header_bytes(cld_msg_header_flag, c.length, CLD_MSG_RDP_DATA));
    // These bytes must stay unread: with a length that can't be used, there is no telling where
    // the next message would start.
    s.push(kPeerSocket, std::vector<uint8_t>(64, 0xAB));
    const RecvResult r = f.recv_packet(kPeerSocket);
    EXPECT_EQ(r.status, RecvStatus::kCloseSocket);
    EXPECT_EQ(r.fault, RecvFault::kLength);
    EXPECT_FALSE(r.packet);
    EXPECT_EQ(s.readable_bytes(kPeerSocket), 64);
    EXPECT_EQ(LogCapture::lines(), std::vector<std::string>{c.line});
  }
}

// The other side of the boundary: 16777216 bytes are accepted, one more is refused.
TEST_F(FrameRecv, MessageOfTheFrameLimitIsRead) {
  const Packet big = numbered(CLD_MSG_DOWNLOAD_APPLIST_RESP, kMaxMessageSize);
  stream.push(kCloudSocket, bytes_of(big));
  const RecvResult r = framer.recv_packet(kCloudSocket);
  ASSERT_EQ(r.status, RecvStatus::kMessage);
  EXPECT_EQ(r.packet.size(), kMaxMessageSize);
  EXPECT_EQ(bytes_of(r.packet), bytes_of(big));
}

TEST_F(FrameRecv, SocketFailingInsideTheBodyClosesIt) {
  const std::vector<uint8_t> msg = bytes_of(numbered(CLD_MSG_CHECK_APPLIST_RESP, 100));
  stream.push(kPeerSocket, {msg.begin(), msg.begin() + 50});
  // 50 of the 100 bytes are there, so the framer has to wait for the rest, and that first wait
  // breaks the socket. With the header already taken, the result is a close and not the plain drop
  // of a socket found broken beforehand.
  stream.break_after_waits(kPeerSocket, 1);
  const RecvResult r = framer.recv_packet(kPeerSocket);
  EXPECT_EQ(r.status, RecvStatus::kCloseSocket);
  EXPECT_EQ(r.fault, RecvFault::kBodyError);
  EXPECT_EQ(LogCapture::lines(), std::vector<std::string>{"recv_packet error: Recv Error \n"});
  EXPECT_TRUE(session.received.empty());
}

TEST_F(FrameRecv, ReceiptLines) {
  const struct {
    int socket;
    uint16_t type;
    size_t size;
    const char* line;
  } cases[] = {
      {kCloudSocket, CLD_MSG_LOGIN_RESP, 42, "<==cloudsock   4, CLD_MSG_LOGIN_RESP\n"},
      {kPeerSocket, CLD_MSG_HEARTBEAT_REQU, 36, "<==0x00001234 33, CLD_MSG_HEARTBEAT_REQU\n"},
      {kCloudSocket, CLD_MSG_RDP_DATA, 30,
       "<==cloudsock  65535, CLD_MSG_RDP_DATA no=404166165 <==30\n"},
      {kPeerSocket, CLD_MSG_RDP_DATA_ACK, 24,
       "<==0x00001234 65534, CLD_MSG_RDP_DATA_ACK no=404166165 <==24\n"},
      {kPeerSocket, CLD_MSG_RDP_DATA, 20, "<==0x00001234 65535, CLD_MSG_RDP_DATA no=0 <==20\n"},
      {kPeerSocket, 59, 20, "<==0x00001234 59, unknown message type\n"},
  };
  // Payload bytes 21, 22, 23, 24 read as a little-endian number are 0x18171615, the 404166165 in
  // the lines. The 20-byte data message has no room for a number and prints 0, and an unknown type
  // is still delivered as a message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    LogCapture::clear();
    // The session is shared by the rounds, so earlier entries would spoil the comparison below.
    session.received.clear();
    stream.push(c.socket, bytes_of(numbered(c.type, c.size)));  // bytes 20..23 = 21..24
    ASSERT_EQ(framer.recv_packet(c.socket).status, RecvStatus::kMessage);
    EXPECT_EQ(LogCapture::lines(), std::vector<std::string>{c.line});
    EXPECT_EQ(session.received, std::vector<int>{c.socket});
  }
}

}  // namespace
}  // namespace zc::protocol::test
