#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "fake_context.h"
#include "protocol/msg_tunnel.h"
#include "tunnel/window_queue.h"

namespace zc::tunnel::test {
namespace {

using protocol::Packet;

constexpr uint64_t kPeer = 0x42;

Packet data_message(uint32_t seq, const std::string& text) {
  return protocol::build_rdp_data(9, FakeContext::kSelf, seq,
                                  {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(SendWindowTest, CutsAReadIntoNumberedMessagesOfAtMost2000Bytes) {
  FakeContext ctx;
  CSendWindowQueue w;
  std::vector<uint8_t> bytes(4001);
  std::iota(bytes.begin(), bytes.end(), 0);
  EXPECT_EQ(w.send_data(ctx, 5, kPeer, 77, bytes.data(), bytes.size()), 3u);
  const auto sent = ctx.take_sent();
  ASSERT_EQ(sent.size(), 3u);
  const size_t lengths[] = {2024, 2024, 25};
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sent[i].socket, 5);
    EXPECT_EQ(sent[i].bytes.size(), lengths[i]);
    EXPECT_EQ(sent[i].u32(8), 77u);     // the receiver's tunnel id
    EXPECT_EQ(sent[i].u64(12), kPeer);  // the receiving machine
    EXPECT_EQ(sent[i].u32(20), i);
    EXPECT_EQ(sent[i].bytes[24], static_cast<uint8_t>(i * 2000));
  }
  EXPECT_EQ(w.send_data(ctx, 5, kPeer, 77, bytes.data(), 0), 0u);
  EXPECT_EQ(w.end(), 3u);
}

TEST(SendWindowTest, AcceptsAcknowledgementsInsideTheWindowOnly) {
  FakeContext ctx;
  CSendWindowQueue w;
  std::vector<uint8_t> bytes(6000);
  w.send_data(ctx, 5, kPeer, 77, bytes.data(), bytes.size());  // 0, 1, 2
  EXPECT_TRUE(w.on_ack(0));                                    // n = first: nothing new
  EXPECT_FALSE(w.on_ack(4));                                   // end + 1
  EXPECT_EQ(w.first(), 0u);
  EXPECT_TRUE(w.on_ack(2));
  EXPECT_EQ(w.first(), 2u);
  EXPECT_FALSE(w.on_ack(1));  // stale
  EXPECT_TRUE(w.on_ack(3));   // n = end
  EXPECT_EQ(w.first(), 3u);
  EXPECT_EQ(w.free_slots(), CSendWindowQueue::kUnackedLimit);
}

TEST(SendWindowTest, NeverHoldsMoreUnacknowledgedThanThePeersReceivingWindow) {
  FakeContext ctx;
  CSendWindowQueue w;
  std::vector<uint8_t> bytes(2000u * (CRecvWindowQueue::kCapacity + 5));
  EXPECT_EQ(w.send_data(ctx, 5, kPeer, 77, bytes.data(), bytes.size()),
            CRecvWindowQueue::kCapacity);
  EXPECT_EQ(w.free_slots(), 0u);
  EXPECT_TRUE(w.on_ack(10));
  EXPECT_EQ(w.free_slots(), 10u);
}

TEST(SendWindowTest, ResendAllSendsEveryHeldMessageInOrderAsRoomAllows) {
  FakeContext ctx;
  CSendWindowQueue w;
  std::vector<uint8_t> bytes(10000);
  w.send_data(ctx, 5, kPeer, 77, bytes.data(), bytes.size());  // 0..4
  w.on_ack(1);
  ctx.take_sent();
  ctx.room_ = 2 * (2024 + kTransportBlockSlack);  // room for two
  w.resend_all(ctx, 6);
  auto sent = ctx.take_sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].u32(20), 1u);
  EXPECT_EQ(sent[1].u32(20), 2u);
  EXPECT_TRUE(w.resend_pending());
  ctx.room_ = int64_t(1) << 40;
  w.continue_resend(ctx, 6);
  sent = ctx.take_sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].u32(20), 3u);
  EXPECT_EQ(sent[1].u32(20), 4u);
  EXPECT_EQ(sent[1].socket, 6);
  EXPECT_FALSE(w.resend_pending());
}

TEST(SendWindowTest, RetransmitCheckResendsOnlyWhatWasSentOnAnotherSocket) {
  FakeContext ctx;
  CSendWindowQueue w;
  std::vector<uint8_t> bytes(4000);
  w.send_data(ctx, 5, kPeer, 77, bytes.data(), bytes.size());  // 0, 1 on socket 5
  ctx.take_sent();
  // Checks every 100 ms up to `until`, as the pump makes them.
  uint64_t t = ctx.now_;
  const auto checks_until = [&](int socket, uint64_t until) {
    for (; t < until; t += 100'000) EXPECT_TRUE(w.check_retransmit(ctx, socket, t));
    return w.check_retransmit(ctx, socket, t = until);
  };
  const uint64_t t0 = t;
  EXPECT_TRUE(checks_until(5, t0 + 5'000'001));  // same socket: restamped only
  EXPECT_TRUE(ctx.take_sent().empty());
  EXPECT_TRUE(checks_until(6, t0 + 10'000'002));  // one per pass
  const auto sent = ctx.take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].socket, 6);
  EXPECT_EQ(sent[0].u32(20), 0u);
}

// A host stopped for 15 s (a paused machine, a laptop's sleep) must not end
// its tunnels the moment it runs again: the acknowledgements that came
// meanwhile wait unread in its socket, and its own stopped time is no sign of
// a dead peer. Past the gap, waiting counts again from where it was.
TEST(SendWindowTest, AHostsOwnStoppedTimeDoesNotAgeItsMessages) {
  FakeContext ctx;
  CSendWindowQueue w;
  std::vector<uint8_t> bytes(4000);
  w.send_data(ctx, 5, kPeer, 77, bytes.data(), bytes.size());
  ctx.take_sent();
  uint64_t t = ctx.now_;
  EXPECT_TRUE(w.check_retransmit(ctx, 6, t += 4'000'000));
  EXPECT_TRUE(w.check_retransmit(ctx, 6, t += 16'000'000));  // stopped 16 s
  EXPECT_TRUE(ctx.take_sent().empty());                      // not old on the running clock
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(w.check_retransmit(ctx, 6, t += 100'000));
  EXPECT_EQ(ctx.take_sent().size(), 1u);  // past 5 s of running time: re-sent
  EXPECT_TRUE(w.on_ack(2));
  EXPECT_FALSE(w.held());
}

TEST(RecvWindowTest, DeliversOutOfOrderArrivalsInOrderAndAcknowledgesTheNextExpected) {
  LocalPair local;
  CRecvWindowQueue w(0);
  using Take = CRecvWindowQueue::Take;
  EXPECT_EQ(w.take(data_message(0, "a"), 0, 1), Take::kDelivered);
  EXPECT_EQ(w.take(data_message(2, "c"), 2, 2), Take::kStored);
  EXPECT_EQ(w.take(data_message(1, "b"), 1, 3), Take::kDelivered);
  EXPECT_EQ(w.first(), 3u);
  EXPECT_EQ(w.take(data_message(1, "B"), 1, 4), Take::kDropped);                // duplicate
  EXPECT_EQ(w.take(data_message(3 + 1024, "x"), 3 + 1024, 4), Take::kDropped);  // too far ahead
  EXPECT_EQ(w.write_local(local.ours), CRecvWindowQueue::Write::kDone);
  EXPECT_EQ(read_all(local.theirs), "abc");
  const Packet ack = w.make_ack(77, kPeer, true, 5);
  ASSERT_TRUE(ack);
  const auto a = protocol::parse_rdp_data_ack(ack.bytes());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->next, 3u);
  EXPECT_EQ(a->tunnel, 77u);
  EXPECT_EQ(a->machine, kPeer);
  close(local.ours);
}

TEST(RecvWindowTest, CoalescesAcknowledgementsAt32MessagesOrOneSecond) {
  CRecvWindowQueue w(0);
  for (uint32_t i = 0; i < 31; ++i) w.take(data_message(i, "x"), i, 1);
  EXPECT_FALSE(w.make_ack(77, kPeer, false, 999'999));
  w.take(data_message(31, "x"), 31, 1);
  EXPECT_TRUE(w.make_ack(77, kPeer, false, 999'999));
  EXPECT_FALSE(w.make_ack(77, kPeer, false, 1'999'998));
  EXPECT_TRUE(w.make_ack(77, kPeer, false, 1'999'999 + 1));  // a second since the last
  EXPECT_TRUE(w.make_ack(77, kPeer, true, 2'000'001));       // forced
}

// A local peer that does not read: the output queue fills, then arrivals wait
// unacknowledged in the window until the queue drains.
TEST(RecvWindowTest, AcknowledgesOnlyWhatTheOutputQueueTook) {
  LocalPair local;
  CRecvWindowQueue w(0);
  const std::string chunk(2000, 'z');
  const uint32_t n = CRecvWindowQueue::kOutputLimit + 100;
  for (uint32_t i = 0; i < n; ++i) w.take(data_message(i, chunk), i, 1);
  EXPECT_EQ(w.output_messages(), CRecvWindowQueue::kOutputLimit);
  EXPECT_EQ(w.first(), CRecvWindowQueue::kOutputLimit);
  // The local socket takes part of it; what it frees is refilled from the window.
  EXPECT_EQ(w.write_local(local.ours), CRecvWindowQueue::Write::kBlocked);
  size_t got = read_all(local.theirs).size();
  while (w.write_local(local.ours) == CRecvWindowQueue::Write::kBlocked) {
    got += read_all(local.theirs).size();
  }
  got += read_all(local.theirs).size();
  EXPECT_EQ(got, size_t(n) * 2000);
  EXPECT_EQ(w.first(), n);
  close(local.ours);
}

// Queued messages reach the local socket several to a write: a write per
// 2000-byte message leaves a desktop peer that pauses with a receive queue of
// small segments, which the kernel prunes, and our re-sent data then waits out
// the retransmission back-off long after the peer reads again. A record
// socket shows each write as one record.
TEST(RecvWindowTest, WritesSeveralQueuedMessagesToTheLocalSocketAtOnce) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, fds), 0);
  CRecvWindowQueue w(0);
  std::string want;
  constexpr uint32_t kMessages = 40;
  for (uint32_t i = 0; i < kMessages; ++i) {
    const std::string chunk(2000, static_cast<char>('a' + i % 26));
    want += chunk;
    w.take(data_message(i, chunk), i, 1);
  }
  EXPECT_EQ(w.write_local(fds[0]), CRecvWindowQueue::Write::kDone);
  std::vector<char> buf(256 * 1024);
  std::string got;
  size_t records = 0;
  for (ssize_t n; (n = recv(fds[1], buf.data(), buf.size(), 0)) > 0; ++records) {
    EXPECT_LE(size_t(n), CRecvWindowQueue::kWriteBatchBytes + 2000);
    got.append(buf.data(), size_t(n));
  }
  EXPECT_EQ(got, want);
  EXPECT_LE(records, want.size() / CRecvWindowQueue::kWriteBatchBytes + 1);
  close(fds[0]);
  close(fds[1]);
}

// A socket that takes only part of a batch: the rest goes out on the next
// writes, every byte once and in order.
TEST(RecvWindowTest, PartlyTakenWritesGoOnWhereTheyStopped) {
  LocalPair local;
  const int small = 4096;
  setsockopt(local.ours, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  CRecvWindowQueue w(0);
  std::string want;
  for (uint32_t i = 0; i < 300; ++i) {
    std::string chunk(1 + (i * 37) % 2000, ' ');
    for (size_t k = 0; k < chunk.size(); ++k) chunk[k] = static_cast<char>('A' + (i + k) % 50);
    want += chunk;
    w.take(data_message(i, chunk), i, 1);
  }
  std::string got;
  for (int turns = 0; turns < 100000 && got.size() < want.size(); ++turns) {
    w.write_local(local.ours);
    got += read_all(local.theirs);
  }
  EXPECT_EQ(got, want);
  EXPECT_FALSE(w.has_output());
  close(local.ours);
}

}  // namespace
}  // namespace zc::tunnel::test
