#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "fake_context.h"
#include "protocol/log_capture.h"
#include "protocol/msg_tunnel.h"

namespace zc::tunnel::test {
namespace {

using protocol::Packet;
using protocol::test::LogCapture;
using ::testing::Contains;
using ::testing::HasSubstr;

constexpr uint64_t kPeer = 0x42;
constexpr uint64_t kOther = 0x43;
constexpr uint32_t kDirect = 200;

// Matches a part of a line, so a test can leave out text that varies, such as a socket number. It
// tells that something was logged, not how often or by which call.
bool logged(const std::string& text) {
  for (const auto& l : LogCapture::lines()) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

// Takes address and port in host byte order and returns a blocking socket that the caller must
// close, or -1 when refused. A TCP connect completes once the kernel has queued it on the
// listener, so a test can call this first and run listen_pass afterwards on the same thread.
int tcp_connect_to(uint32_t ip, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(ip);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

class ListTest : public ::testing::Test {
 protected:
  explicit ListTest(uint16_t client_type = 2)
      : list_(std::make_unique<CRdpConnectionList>(ctx_, client_type,
                                                   CRdpConnectionList::Options{false})) {
    // Lets a changed path mark in the context call back into the list. Without it the mark would
    // change but no tunnel would re-send.
    ctx_.list = list_.get();
    ctx_.set_direct(kPeer, kDirect);
  }
  // The body runs before the members are destroyed, so a path mark set while the list is being
  // torn down finds a null pointer instead of a half-destroyed list.
  ~ListTest() override { ctx_.list = nullptr; }

  // An established tunnel to kPeer whose local end is `local.ours`.
  void establish(const LocalPair& local, uint32_t socket_rem = 900, uint64_t peer = kPeer) {
    list_->add_connection(peer, static_cast<uint32_t>(local.ours), socket_rem,
                          ctx_.socket_of(peer));
  }
  void deliver(const LocalPair& local, uint32_t seq, size_t bytes = 10) {
    const std::vector<uint8_t> data(bytes, 'q');
    list_->recv_rdp_data(kDirect, protocol::build_rdp_data(static_cast<uint32_t>(local.ours),
                                                           FakeContext::kSelf, seq, data));
  }
  void deliver_to(int ours, uint32_t seq, size_t bytes = 10) {
    const std::vector<uint8_t> data(bytes, 'q');
    list_->recv_rdp_data(kDirect, protocol::build_rdp_data(static_cast<uint32_t>(ours),
                                                           FakeContext::kSelf, seq, data));
  }
  Packet ack_for(uint32_t tunnel, uint32_t next) {
    return protocol::build_rdp_data_ack(tunnel, FakeContext::kSelf, next);
  }
  // Puts `bytes` on the desktop side and lets the listener loop read them.
  void local_sends(const LocalPair& local, size_t bytes) {
    const std::vector<char> data(bytes, 'p');
    ASSERT_EQ(write(local.theirs, data.data(), data.size()), static_cast<ssize_t>(bytes));
    list_->listen_pass(0);
  }

  // Members are destroyed in reverse order: the list goes first, while the context it works on and
  // the log capture still exist. Keep list_ last.
  LogCapture log_;
  FakeContext ctx_;
  std::unique_ptr<CRdpConnectionList> list_;
};

TEST_F(ListTest, AddingTheSameMachineAndSocketTwiceKeepsOneRecord) {
  list_->add_connection(kPeer, 11, 0, 0);
  // Machine and local socket together form the key, so this differs from the first call in nothing
  // but the remote socket and is dropped. The first record stays as it was, with remote 0, which
  // is why looking up remote 5 gives -1.
  list_->add_connection(kPeer, 11, 5, 0);
  // The same socket number under another machine is a separate record, which makes the size 2.
  list_->add_connection(kOther, 11, 0, 0);
  EXPECT_EQ(list_->size(), 2u);
  EXPECT_TRUE(logged("[New Rdp Connection] socket is existed"));
  EXPECT_TRUE(logged("[New Rdp Connection] 0x42"));
  EXPECT_EQ(list_->find_local_socket(kPeer, 0), 11);
  EXPECT_EQ(list_->find_local_socket(kPeer, 5), -1);
}

TEST_F(ListTest, RemovalVariantsTakeTheirConnectionsAndKeepTheRestInOrder) {
  LocalPair a, b, c, d;
  list_->add_connection(kPeer, a.ours, 1, 0);
  list_->add_connection(kOther, b.ours, 2, 0);
  list_->add_connection(kPeer, c.ours, 3, 0);
  list_->add_connection(kPeer, d.ours, 4, 0);

  list_->remove_pair(kPeer, c.ours, 3);
  EXPECT_TRUE(logged("will remove error connection id=0x42 socket_lcl="));
  EXPECT_TRUE(logged("remove connection id=0x42 socket_rem=3 socket_lcl="));
  list_->remove_by_remote(kPeer, 4);
  EXPECT_TRUE(logged("remove error connection id=0x42 socket_rem=4"));
  EXPECT_EQ(list_->size(), 2u);
  list_->remove_machine(kPeer);
  EXPECT_TRUE(logged("will remove connection id=0x42 size=2"));
  EXPECT_EQ(list_->size(), 1u);
  EXPECT_EQ(list_->find_local_socket(kOther, 2), b.ours);
  // A removed tunnel's local socket is closed by the I/O thread's next pass:
  // its desktop side sees the end.
  list_->listen_pass(0);
  char ch;
  EXPECT_EQ(read(a.theirs, &ch, 1), 0);
  list_->remove_all();
  EXPECT_EQ(list_->size(), 0u);
}

TEST_F(ListTest, CompletionStoresTheServerSocketOrRemovesTheRefusedTunnel) {
  LocalPair a, b;
  list_->add_connection(kPeer, a.ours, 0, kDirect);
  list_->add_connection(kPeer, b.ours, 0, kDirect);
  // A nonzero answer is stored as the remote socket, so the tunnel can afterwards be found under
  // 55 instead of 0.
  EXPECT_TRUE(list_->complete_connection(kPeer, a.ours, 55));
  EXPECT_EQ(list_->find_local_socket(kPeer, 55), a.ours);
  // Zero is the server's refusal. The call still returns true because it found the tunnel, and the
  // tunnel is then gone.
  EXPECT_TRUE(list_->complete_connection(kPeer, b.ours, 0));
  EXPECT_TRUE(logged("server can't connect rdp server, so remove it."));
  EXPECT_EQ(list_->size(), 1u);
  // No tunnel has this local socket, which is the case reported as false.
  EXPECT_FALSE(list_->complete_connection(kPeer, 12345, 9));
  // Answers to a repeated request, or late ones, leave the tunnel as made.
  EXPECT_TRUE(list_->complete_connection(kPeer, a.ours, 0));
  // The tunnel already has 55, so neither the 0 above nor 66 is taken: a late refusal must not
  // remove a working tunnel, and a second socket number must not redirect it.
  EXPECT_TRUE(list_->complete_connection(kPeer, a.ours, 66));
  EXPECT_EQ(list_->find_local_socket(kPeer, 55), a.ours);
  EXPECT_EQ(list_->size(), 1u);
}

// A refused tunnel ends its local stream cleanly, unless the local program
// had already written into it: those bytes went nowhere, and a clean end would
// say the other side read them.
TEST_F(ListTest, ARefusedTunnelResetsALocalProgramWhoseBytesItNeverTook) {
  for (const bool wrote : {false, true}) {
    SCOPED_TRACE(wrote ? "bytes written" : "nothing written");
    TcpLocalPair local;
    ASSERT_GE(local.ours, 0);
    list_->add_connection(kPeer, local.ours, 0, kDirect);
    if (wrote) {
      const std::vector<char> data(3000, 'w');
      ASSERT_EQ(write(local.theirs, data.data(), data.size()), 3000);
      pollfd p{local.ours, POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, 2000), 1);
    }
    EXPECT_TRUE(list_->complete_connection(kPeer, local.ours, 0));
    list_->listen_pass(0);  // the I/O thread retires the local socket
    const TcpLocalPair::End end = local.read_to_end();
    EXPECT_EQ(end.clean, !wrote);
    EXPECT_EQ(end.reset, wrote);
  }
}

// A request lost on a direct path that went quiet is never answered: the pump
// asks again (the path choice may take the relay now) until the idle limit.
TEST_F(ListTest, UnansweredConnectionRequestIsSentAgainUntilAnsweredOrIdle) {
  const uint16_t port = list_->create_listener(kPeer);
  const int client = tcp_connect_to(0x7F000001, port);
  ASSERT_GE(client, 0);
  list_->listen_pass(1000);
  const auto first = ctx_.take_sent(protocol::CLD_MSG_RDP_CONN_REQU);
  ASSERT_EQ(first.size(), 1u);
  const auto requ = protocol::parse_rdp_conn(first[0].bytes);
  ASSERT_TRUE(requ);

  // One microsecond short of the resend interval, so nothing may go out yet. The extra microsecond
  // below reaches the interval exactly, which is enough.
  ctx_.now_ += CRdpConnectionList::kRequestResendUs - 1;
  list_->pump_pass();
  EXPECT_TRUE(ctx_.take_sent(protocol::CLD_MSG_RDP_CONN_REQU).empty());
  ctx_.now_ += 1;
  // Not while the transport has no room for it (the send would wait under the lock).
  const int64_t room = ctx_.room_;
  // Too little room for the request. The pass skips it without restarting the interval, so once
  // room is back the request goes out at the same clock value.
  ctx_.room_ = 100;
  list_->pump_pass();
  EXPECT_TRUE(ctx_.take_sent(protocol::CLD_MSG_RDP_CONN_REQU).empty());
  ctx_.room_ = room;
  list_->pump_pass();
  const auto again = ctx_.take_sent(protocol::CLD_MSG_RDP_CONN_REQU);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].socket, static_cast<int>(kDirect));
  // The repeat is byte for byte the first request, including the client socket. That lets the
  // server recognise it and answer with the tunnel it already made.
  EXPECT_EQ(again[0].bytes, first[0].bytes);
  EXPECT_TRUE(logged("rdp conn request unanswered, sent again"));

  // Answered: no more requests.
  ASSERT_TRUE(list_->complete_connection(kPeer, requ->client_socket, 77));
  // A whole interval passes after the answer, so silence here shows that the answer ended the
  // resending and not that the time was too short.
  ctx_.now_ += CRdpConnectionList::kRequestResendUs;
  list_->pump_pass();
  EXPECT_TRUE(ctx_.take_sent(protocol::CLD_MSG_RDP_CONN_REQU).empty());

  // A peer that never answers is asked until the idle limit, then left alone.
  const int other = tcp_connect_to(0x7F000001, port);
  ASSERT_GE(other, 0);
  list_->listen_pass(1000);
  ASSERT_EQ(ctx_.take_sent(protocol::CLD_MSG_RDP_CONN_REQU).size(), 1u);
  size_t repeats = 0;
  // Twenty intervals must reach beyond the idle limit for this to prove anything. The count then
  // stops at the limit divided by the interval, although the loop keeps pumping.
  for (int i = 0; i < 20; ++i) {
    ctx_.now_ += CRdpConnectionList::kRequestResendUs;
    list_->pump_pass();
    repeats += ctx_.take_sent(protocol::CLD_MSG_RDP_CONN_REQU).size();
  }
  EXPECT_EQ(repeats, CRdpConnectionList::kIdleUs / CRdpConnectionList::kRequestResendUs);
  EXPECT_GE(list_->find_local_socket(kPeer, 0), 0);  // still waiting, as before
  close(client);
  close(other);
}

TEST_F(ListTest, DataFromTheDesktopSideIsReadWhileTheWindowHasRoomForAWholeRead) {
  // Paths start unmarked, so the first acknowledgement would otherwise count as a path change and
  // re-send everything still unacknowledged, spoiling the final count of one.
  ctx_.set_path_nat(kPeer);  // the acknowledgement below changes no path
  LocalPair local;
  establish(local);
  // One 2000-byte message per pass until 1013 are unacknowledged.
  for (uint32_t i = 0; i < 1013; ++i) local_sends(local, 2000);
  // 1013 messages in flight leave 11 of 1024 window slots free, and the list still reads with 11.
  // The next message leaves 10, too few for a whole read, so the bytes after it wait in the local
  // socket.
  ASSERT_EQ(ctx_.take_sent(protocol::CLD_MSG_RDP_DATA).size(), 1013u);
  local_sends(local, 2000);  // 11 slots free: still read
  EXPECT_EQ(ctx_.take_sent(protocol::CLD_MSG_RDP_DATA).size(), 1u);
  EXPECT_FALSE(logged("send_window is full"));
  local_sends(local, 2000);  // 10 free: paused
  EXPECT_TRUE(ctx_.take_sent(protocol::CLD_MSG_RDP_DATA).empty());
  EXPECT_TRUE(logged("**********send_window is full********"));
  // Acknowledges messages 0 to 499 of the 1014 sent. That leaves 514 in flight and 510 slots free,
  // so the next pass reads the 2000 bytes that were held back.
  list_->on_rdp_data_ack(kDirect, ack_for(local.ours, 500));
  list_->listen_pass(0);
  EXPECT_EQ(ctx_.take_sent(protocol::CLD_MSG_RDP_DATA).size(), 1u);
}

TEST_F(ListTest, ATransportWithoutRoomForAWholeReadPausesTheTunnel) {
  LocalPair local;
  establish(local);
  // One byte below the needed room pauses reading. The 100 bytes are not lost: they stay in the
  // local socket and go out as one message when the room is raised and the next pass runs.
  ctx_.room_ = CRdpConnectionList::kReadRoom - 1;
  local_sends(local, 100);
  EXPECT_TRUE(ctx_.take_sent(protocol::CLD_MSG_RDP_DATA).empty());
  ctx_.room_ = CRdpConnectionList::kReadRoom + 1;
  list_->listen_pass(0);
  EXPECT_EQ(ctx_.take_sent(protocol::CLD_MSG_RDP_DATA).size(), 1u);
}

TEST_F(ListTest, DeliveredDataReachesTheLocalSocketThroughTheListenerAndMarksNat) {
  LocalPair local;
  establish(local);
  // Index 1 comes before index 0, so the list has to hold it until the gap is filled. The listener
  // pass then writes both payloads, 20 bytes in total.
  deliver(local, 1);
  deliver(local, 0);
  EXPECT_EQ(ctx_.path(kPeer), 1);
  EXPECT_TRUE(logged("recv_rdp_data  rem_id=0x42   from: NAT"));
  list_->listen_pass(0);
  char buf[64];
  EXPECT_EQ(read(local.theirs, buf, sizeof buf), 20);
  deliver(local, 0);  // duplicate
  EXPECT_TRUE(logged("CRdpConnectionList::recv_rdp_data  drop data sock="));
  // No tunnel has the number 4242. Such data is dropped with a log line naming the socket and
  // index.
  list_->recv_rdp_data(kDirect, protocol::build_rdp_data(4242, FakeContext::kSelf, 0, {}));
  EXPECT_TRUE(logged("drop data sock=4242 index=0"));
}

TEST_F(ListTest, DataOnAnotherMachinesSocketIsIgnored) {
  LocalPair local;
  establish(local);
  const std::vector<uint8_t> data(10, 'q');
  // The tunnel exists, but kDirect + 1 is not the socket of its machine. The message is ignored
  // before it can mark a path, so the mark stays 0.
  list_->recv_rdp_data(kDirect + 1, protocol::build_rdp_data(static_cast<uint32_t>(local.ours),
                                                             FakeContext::kSelf, 0, data));
  EXPECT_EQ(ctx_.path(kPeer), 0);
  list_->recv_rdp_data(
      FakeContext::kCloud,
      protocol::build_rdp_data(static_cast<uint32_t>(local.ours), FakeContext::kSelf, 0, data));
  // The cloud socket is accepted for the tunnel too. The mark is 1 because recv_rdp_data sets it
  // whichever of the two sockets carried the data; handle_rdp_data is the call that marks 2.
  EXPECT_EQ(ctx_.path(kPeer), 1);
}

TEST_F(ListTest, RelayedDataHandsItsAcknowledgementBackAndMarksTs) {
  LocalPair local;
  establish(local);
  Packet ack;
  for (uint32_t i = 0; i < 32; ++i) {
    const std::vector<uint8_t> data(10, 'q');
    ack = list_->handle_rdp_data(
        protocol::build_rdp_data(static_cast<uint32_t>(local.ours), FakeContext::kSelf, i, data),
        kPeer);
    if (i < 31) {
      EXPECT_FALSE(ack);
    }
  }
  ASSERT_TRUE(ack);
  EXPECT_EQ(protocol::parse_rdp_data_ack(ack.bytes())->next, 32u);
  EXPECT_EQ(ctx_.path(kPeer), 2);
  EXPECT_TRUE(logged("handle_rdp_data  rem_id=0x42   from: TS"));
  EXPECT_FALSE(
      list_->handle_rdp_data(protocol::build_rdp_data(4242, FakeContext::kSelf, 0, {}), kPeer));
  EXPECT_TRUE(logged("CRdpConnectionList::handle_rdp_data rem_id=0x0"));
}

// A path change makes every tunnel of the machine re-send what is unacknowledged.
TEST_F(ListTest, PathChangeResendsEveryTunnelOfTheMachineInOrder) {
  LocalPair a, b;
  establish(a, 901);
  establish(b, 902);
  for (int i = 0; i < 3; ++i) local_sends(a, 2000);
  local_sends(b, 2000);
  ctx_.take_sent();
  list_->recv_rdp_ack(a.ours, 1, Path::kTs);  // accepted: marks TS, a change
  // The receiving thread only marks the re-send; the I/O thread sends it.
  EXPECT_TRUE(ctx_.take_sent(protocol::CLD_MSG_RDP_DATA).empty());
  list_->listen_pass(0);
  auto resent = ctx_.take_sent(protocol::CLD_MSG_RDP_DATA);
  ASSERT_EQ(resent.size(), 3u);
  EXPECT_EQ(resent[0].u32(8), 901u);
  EXPECT_EQ(resent[0].u32(20), 1u);
  EXPECT_EQ(resent[1].u32(20), 2u);
  EXPECT_EQ(resent[2].u32(8), 902u);
  EXPECT_EQ(resent[2].socket, static_cast<int>(kDirect));
  list_->recv_rdp_ack(a.ours, 1, Path::kTs);  // same path: nothing
  list_->listen_pass(0);
  EXPECT_TRUE(ctx_.take_sent(protocol::CLD_MSG_RDP_DATA).empty());
}

TEST_F(ListTest, PumpClearsActivityAfterFiveSecondsAndRemovesAfterThirty) {
  LocalPair idle, pending, fed;
  establish(idle, 901);
  establish(fed, 902);
  list_->add_connection(kPeer, pending.ours, 0, kDirect);  // never answered
  const uint64_t t0 = ctx_.now_;
  ctx_.now_ = t0 + 29'000'000;
  // An acknowledgement counts as activity even though it confirms nothing new, so the idle time of
  // this tunnel starts again at 29 seconds.
  list_->on_rdp_data_ack(kDirect, ack_for(fed.ours, 0));  // keeps `fed` alive
  // Exactly 30 seconds of silence is still allowed. One microsecond more removes the idle tunnel,
  // while the other two stay.
  ctx_.now_ = t0 + 30'000'000;
  list_->pump_pass();
  EXPECT_EQ(list_->size(), 3u);
  ctx_.now_ = t0 + 30'000'001;
  list_->pump_pass();
  EXPECT_EQ(list_->size(), 2u);
  EXPECT_EQ(list_->find_local_socket(kPeer, 901), -1);
  // Thirty seconds and two microseconds after the last activity of fed, which is now removed as
  // well. The pending tunnel is older still, but with remote socket 0 it is exempt from idle
  // removal.
  ctx_.now_ = t0 + 59'000'002;
  list_->pump_pass();
  EXPECT_EQ(list_->find_local_socket(kPeer, 902), -1);
  EXPECT_EQ(list_->find_local_socket(kPeer, 0), pending.ours);
}

// The soak's case: the server host stopped for 15 s closed every tunnel the
// instant it ran again, though the peer's acknowledgements were waiting.
TEST_F(ListTest, ATunnelOutlivesItsHostBeingStoppedFor15Seconds) {
  ctx_.set_path_nat(kPeer);
  LocalPair local;
  establish(local);
  local_sends(local, 4000);
  list_->pump_pass();
  ctx_.now_ += CSendWindowQueue::kDeadUs + 1'000'000;
  list_->pump_pass();
  ASSERT_EQ(list_->size(), 1u);
  list_->on_rdp_data_ack(kDirect, ack_for(local.ours, 2));  // read after the pump's pass
  list_->pump_pass();
  EXPECT_EQ(list_->size(), 1u);
  EXPECT_EQ(list_->find_local_socket(kPeer, 900), local.ours);
}

// The soak's interactive tunnel: messages handed to a carrier that reported
// them sent never arrived (a direct path gone quiet while the path choice had
// moved to the relay without a change), the socket stayed the same, so the
// pump never sent them again and the peer acknowledged the same number for
// good. A standing acknowledgement now brings the oldest message out again,
// and once that filled the hole, the rest after it; a peer that only holds
// the data back (its reader is slow) gets one message each 5 s, no more.
TEST_F(ListTest, AStandingAcknowledgementBringsTheMissingMessagesOutAgain) {
  ctx_.set_path_nat(kPeer);
  LocalPair local;
  establish(local);
  for (int i = 0; i < 4; ++i) local_sends(local, 100);
  ASSERT_EQ(ctx_.take_sent(protocol::CLD_MSG_RDP_DATA).size(), 4u);  // 0-3, all lost
  // The peer acknowledges `ack` every second; the pump runs every 100 ms.
  const auto run = [&](uint32_t ack, int seconds) {
    std::vector<uint32_t> resent;
    for (int i = 0; i < seconds * 10; ++i) {
      ctx_.now_ += 100'000;
      if (i % 10 == 0) list_->on_rdp_data_ack(kDirect, ack_for(local.ours, ack));
      list_->pump_pass();
      for (const Sent& m : ctx_.take_sent(protocol::CLD_MSG_RDP_DATA)) {
        EXPECT_EQ(m.socket, static_cast<int>(kDirect));
        resent.push_back(m.u32(20));
      }
    }
    return resent;
  };
  EXPECT_THAT(run(0, 4), ::testing::IsEmpty());
  EXPECT_THAT(run(0, 2), ::testing::ElementsAre(0u));
  EXPECT_THAT(run(1, 1), ::testing::ElementsAre(1u, 2u, 3u));  // it lacked 0: the rest too
  EXPECT_THAT(run(4, 1), ::testing::IsEmpty());
  // A peer that holds everything back (its output queue is full).
  local_sends(local, 100);
  ctx_.take_sent();
  EXPECT_THAT(run(4, 21), ::testing::ElementsAre(4u, 4u, 4u, 4u));
  EXPECT_EQ(list_->size(), 1u);
}

TEST_F(ListTest, PumpSendsAnAcknowledgementEverySecondPerEstablishedTunnel) {
  LocalPair local;
  establish(local);
  // No time has passed since the tunnel was added, so no acknowledgement is due, even though
  // nothing has been sent so far.
  list_->pump_pass();
  EXPECT_TRUE(ctx_.take_sent(protocol::CLD_MSG_RDP_DATA_ACK).empty());
  ctx_.now_ += 1'000'000;
  list_->pump_pass();
  const auto acks = ctx_.take_sent(protocol::CLD_MSG_RDP_DATA_ACK);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].socket, static_cast<int>(kDirect));
  // The message is addressed by the peer's socket number, 900, and not by the local one.
  EXPECT_EQ(acks[0].u32(8), 900u);
}

// The periodic acknowledgements of one pass leave in one transport call per
// socket, in table order; a tunnel on another socket gets its own call.
TEST_F(ListTest, PumpGathersThePassesAcknowledgementsIntoOneRunPerSocket) {
  constexpr uint64_t kThird = 0x45;
  constexpr uint32_t kThirdSocket = 202;
  ctx_.set_direct(kThird, kThirdSocket);
  LocalPair a, b, c, d;
  establish(a, 901);
  establish(b, 902);
  establish(c, 903);
  establish(d, 904, kThird);
  list_->pump_pass();
  ctx_.take_sent();
  ctx_.runs.clear();
  ctx_.now_ += 1'000'000;
  list_->pump_pass();
  const auto acks = ctx_.take_sent(protocol::CLD_MSG_RDP_DATA_ACK);
  ASSERT_EQ(acks.size(), 4u);
  EXPECT_THAT(ctx_.runs,
              ::testing::UnorderedElementsAre(std::make_pair(int(kDirect), size_t(3)),
                                              std::make_pair(int(kThirdSocket), size_t(1))));
  std::vector<uint32_t> to;
  for (const Sent& s : acks)
    if (s.socket == static_cast<int>(kDirect)) to.push_back(s.u32(8));
  EXPECT_THAT(to, ::testing::ElementsAre(901u, 902u, 903u));
}

// A dead direct socket moves every tunnel of its machine to the cloud socket:
// what was in flight on it goes out again there, in order.
TEST_F(ListTest, PumpFallsBackToTheCloudSocketAndResendsEveryTunnelOfTheMachine) {
  LocalPair a, b, other;
  establish(a, 901);
  establish(b, 902);
  // Puts the third tunnel on a different direct socket, so that breaking kDirect must leave its
  // message alone.
  ctx_.set_direct(kOther, kDirect + 1);
  establish(other, 903, kOther);
  // Becomes two messages, with indexes 0 and 1. Together with one from b they make the three
  // expected below; the message of the other machine would make a fourth.
  local_sends(a, 4000);
  local_sends(b, 100);
  local_sends(other, 100);
  ctx_.take_sent();
  ctx_.break_socket(kDirect);
  // Breaking the socket sends nothing by itself. The pump notices it, moves the tunnels of that
  // machine to the cloud socket and re-sends.
  list_->pump_pass();
  EXPECT_TRUE(logged("与对端的打洞socket失效: Rem_Machine_id = 0x42"));
  auto data = ctx_.take_sent(protocol::CLD_MSG_RDP_DATA);
  ASSERT_EQ(data.size(), 3u);
  for (const auto& m : data) EXPECT_EQ(m.socket, FakeContext::kCloud);
  EXPECT_EQ(data[0].u32(20), 0u);
  EXPECT_EQ(data[1].u32(20), 1u);
  EXPECT_EQ(data[2].u32(8), 902u);
  // New data of the tunnel goes on the cloud socket too.
  local_sends(a, 10);
  data = ctx_.take_sent(protocol::CLD_MSG_RDP_DATA);
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].socket, FakeContext::kCloud);
}

// Even with nothing left in its windows: it ended without its peer's word,
// and what the peer still sent is lost, so the local program reads a reset.
TEST_F(ListTest, WithoutATransportTheTunnelIsRemovedWithAReset) {
  TcpLocalPair local;
  ASSERT_GE(local.ours, 0);
  list_->add_connection(kOther, local.ours, 5, 0);
  ctx_.status_ = 5;
  list_->pump_pass();
  EXPECT_EQ(list_->size(), 0u);
  list_->listen_pass(0);  // the I/O thread retires the local socket
  const TcpLocalPair::End end = local.read_to_end();
  EXPECT_TRUE(end.reset);
  EXPECT_FALSE(end.clean);
}

TEST_F(ListTest, LocalEndSendsForcedAcknowledgementAndDisconnectThenRemoves) {
  LocalPair local;
  establish(local, 901);
  close(local.theirs);
  // Stops the pair's destructor from closing the number a second time, when it might already
  // belong to another descriptor.
  local.theirs = -1;
  list_->listen_pass(0);
  EXPECT_TRUE(logged("tcp connection is closed."));
  const auto sent = ctx_.take_sent();
  // The acknowledgement goes out although its one-second interval has not passed, and it comes
  // before the disconnect, after which the tunnel is gone.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].type(), protocol::CLD_MSG_RDP_DATA_ACK);
  EXPECT_EQ(sent[1].type(), protocol::CLD_MSG_RDP_DISCONN_REQU);
  const auto d = protocol::parse_rdp_disconn(sent[1].bytes);
  EXPECT_EQ(d->machine, kPeer);
  // The receiver's own socket is named first and the sender's second, so the peer can look up its
  // tunnel by the first field.
  EXPECT_EQ(d->first, 901u);
  EXPECT_EQ(d->second, static_cast<uint32_t>(local.ours));
  EXPECT_EQ(list_->size(), 0u);
}

// The tunnel id on the wire is the local socket's number: a removed tunnel's
// number must not pass to the next tunnel while the peer's late messages for
// the old one can still arrive.
TEST_F(ListTest, ARemovedTunnelsNumberIsNotReusedWhileLateMessagesCanArrive) {
  const uint16_t port = list_->create_listener(kPeer);
  // Makes one tunnel and returns its number as the request carries it. Anything but exactly one
  // request gives 0, which callers check for. The caller closes the client.
  const auto accept_one = [&](int* client) {
    *client = tcp_connect_to(0x7F000001, port);
    list_->listen_pass(1000);
    const auto requ = ctx_.take_sent(protocol::CLD_MSG_RDP_CONN_REQU);
    return requ.size() == 1 ? protocol::parse_rdp_conn(requ[0].bytes)->client_socket : 0u;
  };
  int first_client = -1;
  const uint32_t first = accept_one(&first_client);
  ASSERT_NE(first, 0u);
  ASSERT_TRUE(list_->complete_connection(kPeer, first, 900));
  close(first_client);
  list_->listen_pass(0);
  ASSERT_EQ(list_->size(), 0u);

  int second_client = -1;
  const uint32_t second = accept_one(&second_client);
  ASSERT_NE(second, 0u);
  // The system hands out the lowest free descriptor, so a number closed at removal could come
  // straight back here. Holding the old socket open prevents that.
  EXPECT_NE(second, first);
  ASSERT_TRUE(list_->complete_connection(kPeer, second, 901));
  // Data the peer sent the first tunnel before it saw the disconnect.
  list_->recv_rdp_data(kDirect, protocol::build_rdp_data(first, FakeContext::kSelf, 0,
                                                         std::vector<uint8_t>(10, 'x')));
  list_->listen_pass(0);
  char buf[16];
  // With the flag, -1 means an open connection without data. A 0 would mean the second tunnel had
  // been closed.
  EXPECT_EQ(recv(second_client, buf, sizeof buf, MSG_DONTWAIT), -1);  // nothing reached it
  EXPECT_TRUE(logged("drop data sock=" + std::to_string(first)));

  // The held socket closes once the hold is over, freeing the number.
  EXPECT_NE(fcntl(static_cast<int>(first), F_GETFD), -1);
  // The hold ends as soon as its full length has passed, and it is the pump that closes the
  // socket.
  ctx_.now_ += CRetiredSockets::kHoldUs;
  list_->pump_pass();
  EXPECT_EQ(fcntl(static_cast<int>(first), F_GETFD), -1);
  close(second_client);
}

TEST_F(ListTest, ListenersAreLoopbackOnlyOnePerMachineAndCloseAtLogoff) {
  const uint16_t port = list_->create_listener(kPeer);
  ASSERT_NE(port, 0);
  EXPECT_EQ(list_->create_listener(kPeer), port);
  const uint16_t other = list_->create_listener(kOther);
  EXPECT_NE(other, port);
  EXPECT_EQ(tcp_connect_to(0x7F000002, port), -1);  // not the wildcard address
  const int client = tcp_connect_to(0x7F000001, port);
  ASSERT_GE(client, 0);
  list_->listen_pass(1000);
  const auto requ = ctx_.take_sent(protocol::CLD_MSG_RDP_CONN_REQU);
  ASSERT_EQ(requ.size(), 1u);
  EXPECT_EQ(requ[0].socket, static_cast<int>(kDirect));
  const auto r = protocol::parse_rdp_conn(requ[0].bytes);
  EXPECT_EQ(r->requester, FakeContext::kSelf);
  EXPECT_EQ(r->target, kPeer);
  EXPECT_EQ(list_->find_local_socket(kPeer, 0), r->client_socket);
  list_->logoff();
  EXPECT_EQ(list_->size(), 0u);
  list_->listen_pass(0);
  char ch;
  EXPECT_EQ(read(client, &ch, 1), 0);
  close(client);
  EXPECT_EQ(tcp_connect_to(0x7F000001, port), -1);
  EXPECT_NE(list_->create_listener(kPeer), 0);
}

TEST_F(ListTest, AcceptWithoutDirectSocketOrLoginClosesTheClient) {
  ctx_.status_ = 4;
  const uint16_t port = list_->create_listener(kOther);
  // The connect succeeds because the listener itself is up. The refusal comes at accept time: the
  // client is closed, with no request sent and no record kept.
  const int client = tcp_connect_to(0x7F000001, port);
  list_->listen_pass(1000);
  EXPECT_TRUE(ctx_.take_sent().empty());
  EXPECT_EQ(list_->size(), 0u);
  char ch;
  EXPECT_EQ(read(client, &ch, 1), 0);
  close(client);
}

// The peer sends its disconnect request once everything it sent was
// acknowledged, and acknowledgements go out once data is queued: what is
// queued then is the rest of the stream. It goes to the local socket on the
// listener thread, then the stream ends; with a gap in the window it ends in
// a reset instead, as when the local reader takes longer than the bound.
TEST_F(ListTest, APeersCloseWritesWhatArrivedInOrderThenEndsTheLocalStream) {
  struct Case {
    std::vector<uint32_t> arrived;
    size_t bytes;  // of 2000 each
    bool slow_reader;
    bool reset;
  } cases[] = {
      {{0, 1, 2}, 6000, false, false},
      {{0, 2}, 2000, false, true},
      {{0, 1}, 0, true, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.arrived.size() * 10 + k.slow_reader);
    TcpLocalPair local(k.slow_reader ? 4096 : 0, k.slow_reader ? 4096 : 0);
    ASSERT_GE(local.ours, 0);
    list_->add_connection(kPeer, local.ours, 900, kDirect);
    std::vector<uint32_t> seqs = k.arrived;
    if (k.slow_reader) {  // far more than the two small buffers hold
      seqs.clear();
      for (uint32_t i = 0; i < 300; ++i) seqs.push_back(i);
    }
    for (uint32_t seq : seqs) {
      list_->recv_rdp_data(
          kDirect, protocol::build_rdp_data(static_cast<uint32_t>(local.ours), FakeContext::kSelf,
                                            seq, std::vector<uint8_t>(2000, 'q')));
    }
    list_->on_rdp_disconn_requ(
        kDirect, protocol::build_rdp_disconn(protocol::CLD_MSG_RDP_DISCONN_REQU, {0, kPeer},
                                             {FakeContext::kSelf, uint32_t(local.ours), 900}));
    // Not written on the thread that got the request.
    char ch;
    EXPECT_EQ(recv(local.theirs, &ch, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(list_->size(), 1u);
    // Late data for the ended tunnel is not taken.
    list_->recv_rdp_data(kDirect, protocol::build_rdp_data(static_cast<uint32_t>(local.ours),
                                                           FakeContext::kSelf, 1, {}));
    list_->listen_pass(0);
    if (k.slow_reader) {
      EXPECT_EQ(list_->size(), 1u);
      ctx_.now_ += CRdpConnectionList::kDrainUs + 1;
      list_->pump_pass();
    }
    EXPECT_EQ(list_->size(), 0u);
    const TcpLocalPair::End end = local.read_to_end();
    if (!k.slow_reader) {
      EXPECT_EQ(end.bytes, k.bytes);
    }
    EXPECT_EQ(end.reset, k.reset);
    EXPECT_EQ(end.clean, !k.reset);
  }
  EXPECT_TRUE(ctx_.take_sent(protocol::CLD_MSG_RDP_DATA).empty());
}

// The local peer's end waits for the acknowledgement of all it sent before
// the disconnect request goes out (the peer drops data behind it), and the
// tunnel still carries the other direction meanwhile; unacknowledged past the
// bound, the local socket is reset and nothing claims a whole stream.
TEST_F(ListTest, ALocalEndWaitsForItsDataToBeAcknowledgedBeforeTheDisconnect) {
  ctx_.set_path_nat(kPeer);  // the acknowledgements below change no path
  for (const bool acknowledged : {true, false}) {
    SCOPED_TRACE(acknowledged);
    ctx_.take_sent();
    TcpLocalPair local;
    ASSERT_GE(local.ours, 0);
    list_->add_connection(kPeer, local.ours, 900, kDirect);
    const std::vector<char> data(4000, 'p');
    ASSERT_EQ(write(local.theirs, data.data(), data.size()), 4000);
    list_->listen_pass(0);
    ASSERT_EQ(ctx_.take_sent(protocol::CLD_MSG_RDP_DATA).size(), 2u);
    shutdown(local.theirs, SHUT_WR);
    list_->listen_pass(0);
    EXPECT_TRUE(logged("tcp connection is closed."));
    EXPECT_TRUE(ctx_.take_sent(protocol::CLD_MSG_RDP_DISCONN_REQU).empty());
    deliver_to(local.ours, 0);
    list_->listen_pass(0);
    char buf[64];
    EXPECT_EQ(recv(local.theirs, buf, sizeof buf, 0), 10);
    list_->on_rdp_data_ack(kDirect, ack_for(local.ours, 1));
    EXPECT_TRUE(ctx_.take_sent(protocol::CLD_MSG_RDP_DISCONN_REQU).empty());
    if (acknowledged) {
      list_->on_rdp_data_ack(kDirect, ack_for(local.ours, 2));
      list_->listen_pass(0);  // the I/O thread sends it
      const auto d = ctx_.take_sent(protocol::CLD_MSG_RDP_DISCONN_REQU);
      ASSERT_EQ(d.size(), 1u);
      EXPECT_EQ(protocol::parse_rdp_disconn(d[0].bytes)->first, 900u);
    } else {
      // The peer lives (it acknowledges every second) but never takes message 1.
      for (uint64_t t = 0; t <= CRdpConnectionList::kFinishUs; t += 1'000'000) {
        ctx_.now_ += 1'000'000;
        list_->on_rdp_data_ack(kDirect, ack_for(local.ours, 1));
        list_->pump_pass();
      }
      EXPECT_TRUE(ctx_.take_sent(protocol::CLD_MSG_RDP_DISCONN_REQU).empty());
    }
    list_->listen_pass(0);
    EXPECT_EQ(list_->size(), 0u);
    const TcpLocalPair::End end = local.read_to_end();
    EXPECT_EQ(end.clean, acknowledged);
    EXPECT_EQ(end.reset, !acknowledged);
  }
}

// Runs the list with client type 0, the side that takes connection requests and connects to the
// desktop server.
class ServerListTest : public ListTest {
 protected:
  ServerListTest() : ListTest(0) {}
  Packet requ(uint64_t target, uint32_t client_socket) {
    protocol::RdpConn c;
    c.requester = kPeer;
    c.target = target;
    c.client_socket = client_socket;
    // An arbitrary marker that the answer has to carry back unchanged.
    c.last = 0xABCD;
    return protocol::build_rdp_conn(protocol::CLD_MSG_RDP_CONN_REQU, {0, kPeer}, c);
  }
};

TEST_F(ServerListTest, RequestConnectsTheDesktopServerOnceAndAnswersWithItsSocket) {
  uint16_t port = 0;
  // The listener has to be up before the request arrives. Nobody accepts on it, since a connection
  // waiting in its queue is enough for the list's connect to succeed.
  const int server = platform::tcp_listen(CRdpConnectionList::kDesktopServerAddress, 4, &port);
  ASSERT_GE(server, 0);
  list_->set_rdp_port(port);
  list_->on_rdp_conn_requ(kDirect, requ(FakeContext::kSelf + 1, 31));  // not for us
  EXPECT_TRUE(ctx_.take_sent().empty());
  list_->on_rdp_conn_requ(kDirect, requ(FakeContext::kSelf, 31));
  // Same requester and client socket as before, as happens when an answer is late. The list
  // answers again with the socket it already has instead of opening a second connection, so the
  // size stays 1.
  list_->on_rdp_conn_requ(kDirect, requ(FakeContext::kSelf, 31));  // repeated
  const auto resp = ctx_.take_sent(protocol::CLD_MSG_RDP_CONN_RESP);
  ASSERT_EQ(resp.size(), 2u);
  const auto r0 = protocol::parse_rdp_conn(resp[0].bytes);
  const auto r1 = protocol::parse_rdp_conn(resp[1].bytes);
  EXPECT_NE(r0->result, 0u);
  EXPECT_EQ(r1->result, r0->result);
  EXPECT_EQ(r0->client_socket, 31u);
  EXPECT_EQ(r0->last, 0xABCDu);
  EXPECT_EQ(resp[0].socket, static_cast<int>(kDirect));
  EXPECT_EQ(list_->size(), 1u);
  EXPECT_EQ(ctx_.path(kPeer), 1);
  platform::tcp_close(server);
}

// A restarted client numbers its tunnels from its first socket again: a
// request naming a tunnel made long ago is a new tunnel, not a repeat. Taken
// for a repeat, the new stream met the old tunnel's windows and never moved.
TEST_F(ServerListTest, ARequestForATunnelMadeLongAgoEndsTheOldOneAndMakesANewOne) {
  uint16_t port = 0;
  const int server = platform::tcp_listen(CRdpConnectionList::kDesktopServerAddress, 4, &port);
  ASSERT_GE(server, 0);
  list_->set_rdp_port(port);
  list_->on_rdp_conn_requ(kDirect, requ(FakeContext::kSelf, 31));
  const int old_desktop = platform::tcp_accept(server);
  ASSERT_GE(old_desktop, 0);
  ctx_.now_ += CRdpConnectionList::kRepeatedRequestUs;
  list_->on_rdp_conn_requ(kDirect, requ(FakeContext::kSelf, 31));
  const auto resp = ctx_.take_sent(protocol::CLD_MSG_RDP_CONN_RESP);
  ASSERT_EQ(resp.size(), 2u);
  EXPECT_NE(protocol::parse_rdp_conn(resp[1].bytes)->result, 0u);
  EXPECT_NE(protocol::parse_rdp_conn(resp[1].bytes)->result,
            protocol::parse_rdp_conn(resp[0].bytes)->result);
  EXPECT_EQ(list_->size(), 1u);
  list_->listen_pass(0);  // the I/O thread retires the old local socket
  char buf[16];
  pollfd p{old_desktop, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 2000), 1);
  EXPECT_EQ(recv(old_desktop, buf, sizeof buf, MSG_DONTWAIT), -1);
  EXPECT_EQ(errno, ECONNRESET);
  platform::tcp_close(old_desktop);
  platform::tcp_close(server);
}

TEST_F(ServerListTest, UnreachableDesktopServerIsAnsweredWithZero) {
  uint16_t port = 0;
  const int probe = platform::tcp_listen(CRdpConnectionList::kDesktopServerAddress, 1, &port);
  // Listening first and closing again yields a port that was just free, so a connect to it is
  // refused.
  platform::tcp_close(probe);  // nothing listens there now
  list_->set_rdp_port(port);
  list_->on_rdp_conn_requ(kDirect, requ(FakeContext::kSelf, 31));
  EXPECT_TRUE(logged("can't connect rdp server(port:" + std::to_string(port) + ")"));
  const auto resp = ctx_.take_sent(protocol::CLD_MSG_RDP_CONN_RESP);
  ASSERT_EQ(resp.size(), 1u);
  // Zero is the value that makes complete_connection on the asking side remove its tunnel.
  EXPECT_EQ(protocol::parse_rdp_conn(resp[0].bytes)->result, 0u);
  EXPECT_EQ(list_->size(), 0u);
}

TEST_F(ServerListTest, DisconnectRequestRemovesByWhatItNamesAndIsAlwaysAnswered) {
  LocalPair a, b, c;
  list_->add_connection(kPeer, a.ours, 71, kDirect);
  list_->add_connection(kPeer, b.ours, 72, kDirect);
  list_->add_connection(kOther, c.ours, 73, 0);
  auto disconn = [](uint32_t first, uint32_t second) {
    return protocol::build_rdp_disconn(protocol::CLD_MSG_RDP_DISCONN_REQU, {0, kPeer},
                                       {FakeContext::kSelf, first, second});
  };
  list_->on_rdp_disconn_requ(kDirect, disconn(static_cast<uint32_t>(a.ours), 71));
  EXPECT_EQ(list_->find_local_socket(kPeer, 71), -1);
  // With both sockets 0 the request names no single tunnel, so whatever is left of kPeer goes: b
  // is removed and c, of kOther, remains.
  list_->on_rdp_disconn_requ(kDirect, disconn(0, 0));
  EXPECT_EQ(list_->size(), 1u);
  const auto resp = ctx_.take_sent(protocol::CLD_MSG_RDP_DISCONN_RESP);
  ASSERT_EQ(resp.size(), 2u);
  const auto d = protocol::parse_rdp_disconn(resp[0].bytes);
  EXPECT_EQ(d->machine, kPeer);
  // The answer swaps the pair: the request named a.ours and then 71, the answer 71 and then
  // a.ours, so the receiver again finds its own socket first.
  EXPECT_EQ(d->first, 71u);
  EXPECT_EQ(d->second, static_cast<uint32_t>(a.ours));
}

// With the I/O thread running: a tunnel whose transport has no room (its
// acknowledgement due, its desktop side waiting to send) and a tunnel whose
// desktop client stopped reading do not hold up another tunnel's data. The
// bound is functional and generous: a send that waits for room waits up to
// 10 s in the fake, as the framing's whole-message send waits for seconds.
TEST(ListThreadsTest, NoRoomAndAStalledReaderDoNotDelayAnotherTunnel) {
  constexpr uint64_t kStarved = 0x44;
  constexpr int kStarvedSocket = 201;
  FakeContext ctx;
  auto list = std::make_unique<CRdpConnectionList>(ctx, 2);
  ctx.list = list.get();
  ctx.set_direct(kPeer, kDirect);
  ctx.set_direct(kStarved, kStarvedSocket);
  ctx.starve(kStarvedSocket);
  LocalPair starved, stalled, live;
  list->add_connection(kStarved, starved.ours, 901, kStarvedSocket);
  list->add_connection(kPeer, stalled.ours, 902, kDirect);
  list->add_connection(kPeer, live.ours, 903, kDirect);
  auto data = [](const LocalPair& p, uint32_t seq, size_t n) {
    return protocol::build_rdp_data(static_cast<uint32_t>(p.ours), FakeContext::kSelf, seq,
                                    std::vector<uint8_t>(n, 's'));
  };
  // The starved tunnel's desktop side has data for a transport without room.
  const std::vector<char> up(30000, 'u');
  ASSERT_EQ(write(starved.theirs, up.data(), up.size()), static_cast<ssize_t>(up.size()));
  // The stalled reader's tunnel fills its output queue and local socket.
  for (uint32_t seq = 0; seq < 600; ++seq) list->recv_rdp_data(kDirect, data(stalled, seq, 2000));
  // The starved tunnel gets enough for an acknowledgement to be due, on
  // another receiving thread (as the relay's thread beside the session's).
  std::atomic<bool> other_done{false};
  std::thread other([&] {
    for (uint32_t seq = 0; seq < 64; ++seq)
      list->recv_rdp_data(kStarvedSocket, data(starved, seq, 100));
    other_done = true;
  });
  // Until the other thread is through, or stuck in a send.
  for (int i = 0; i < 1000 && !other_done && ctx.blocked_sends == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));

  const auto start = std::chrono::steady_clock::now();
  list->recv_rdp_data(kDirect, data(live, 0, 5));
  char buf[16];
  ssize_t got = -1;
  while (got <= 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
    got = read(live.theirs, buf, sizeof buf);
    if (got <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(got, 5);
  EXPECT_LT(took, std::chrono::seconds(2));
  // Nothing on the tunnel's side waited for the starved transport's room.
  EXPECT_EQ(ctx.blocked_sends.load(), 0);
  ctx.feed(kStarvedSocket);
  other.join();
  ctx.list = nullptr;
  list.reset();
}

// A tunnel short of transport room asks for the transport's room signal and
// sleeps until it, instead of looking again every millisecond; the signal
// then sends what waited. Looking every millisecond makes hundreds of room
// checks in the half second below, the signal a few.
TEST(ListThreadsTest, ATunnelShortOfRoomSleepsUntilTheRoomSignal) {
  constexpr int kStarvedSocket = 201;
  FakeContext ctx;
  ctx.room_signal = true;
  auto list = std::make_unique<CRdpConnectionList>(ctx, 2);
  ctx.list = list.get();
  ctx.set_direct(kPeer, kStarvedSocket);
  ctx.starve(kStarvedSocket);
  LocalPair local;
  list->add_connection(kPeer, local.ours, 901, kStarvedSocket);
  const std::vector<char> up(30000, 'u');
  ASSERT_EQ(write(local.theirs, up.data(), up.size()), static_cast<ssize_t>(up.size()));
  // Until the I/O thread found the room short and asked.
  for (int i = 0; i < 2000 && !ctx.room_wanted(kStarvedSocket); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(ctx.room_wanted(kStarvedSocket));

  const long before = ctx.room_checks.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_LT(ctx.room_checks.load() - before, 25);
  EXPECT_TRUE(ctx.take_sent(protocol::CLD_MSG_RDP_DATA).empty());

  ctx.announce_room(kStarvedSocket);
  size_t sent = 0;
  for (int i = 0; i < 5000 && sent < up.size(); ++i) {
    for (const Sent& s : ctx.take_sent(protocol::CLD_MSG_RDP_DATA))
      sent += s.bytes.size() - protocol::rdp_data::kData;
    if (sent < up.size()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(sent, up.size());
  ctx.list = nullptr;
  list.reset();
}

}  // namespace
}  // namespace zc::tunnel::test
