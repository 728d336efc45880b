// The expiry timer of a connected socket on the injectable clock: keep-alive
// intervals while idle, the reset by any packet from the peer, and the broken
// rule at the 21st expiry. One thread drives the connection: its port runs
// no receive worker.
#include <gtest/gtest.h>

#include <vector>

#include "direct_rig.h"
#include "transport/send_buffer.h"
#include "transport/seq_numbers.h"
#include "transport/udt_cc.h"

namespace zc::transport {
namespace {

using test::loopback;
using test::RawUdp;
using test::sa;

constexpr int32_t kPeerId = test::kRigPeerId;

// A socket connected to a raw UDP peer by a crafted regular response.
struct TimerRig : test::DirectRig {
  explicit TimerRig(CCCVirtualFactory* cc = nullptr) : DirectRig(kRegular, cc) {
    EXPECT_EQ(answer(), 0);
  }

  // Advances the clock in 1 ms steps, running the timers after each, until
  // `expiries` more expiries happened or the socket broke. The time (µs since
  // the call) of each expiry, checked to have sent one keep-alive.
  std::vector<uint64_t> run_expiries(int expiries) {
    std::vector<uint64_t> at;
    uint64_t elapsed = 0;
    while (static_cast<int>(at.size()) < expiries && !udt.m_broken && elapsed < 100'000'000) {
      clock.advance(1000);
      elapsed += 1000;
      const int before = udt.m_expiry_count;
      udt.check_timers();
      if (udt.m_broken) {
        at.push_back(elapsed);
        break;
      }
      if (udt.m_expiry_count == before) continue;
      at.push_back(elapsed);
      const std::vector<uint8_t> d = peer.receive(1000);
      EXPECT_EQ(d.size(), 20u);  // header and one zero word
      if (d.size() >= 16) {
        EXPECT_EQ(d[0], 0x80);
        EXPECT_EQ(d[1], kCtlKeepAlive);
        EXPECT_EQ(d[15], kPeerId);
      }
    }
    return at;
  }

  void receive_keep_alive() {
    CUdtPacket k;
    k.pack(kCtlKeepAlive, nullptr, nullptr, 0);
    k.set_id(test::kRigOwnId);
    udt.process_control(k);
  }
};

// With the initial RTT (100 ms, variance 50 ms) expiry n comes n x 300 ms +
// 10 ms after the previous one; the timer fires on the first check past it.
uint64_t expected_gap_us(int n) { return uint64_t(n) * 300'000 + 10'000 + 1000; }

TEST(ExpiryTimer, IdleSocketSendsKeepAlivesAndBreaksAtThe21stExpiry) {
  TimerRig rig;
  ASSERT_TRUE(rig.udt.m_connected);
  const std::vector<uint64_t> at = rig.run_expiries(25);
  ASSERT_EQ(at.size(), 21u);  // 20 keep-alives, then broken
  uint64_t previous = 0;
  for (size_t i = 0; i < at.size(); ++i) {
    EXPECT_EQ(at[i] - previous, expected_gap_us(int(i) + 1)) << "expiry " << i + 1;
    previous = at[i];
  }
  // About 69.5 s of silence in all.
  EXPECT_GT(at.back(), 69'400'000u);
  EXPECT_LT(at.back(), 69'600'000u);
  EXPECT_TRUE(rig.udt.m_broken);
  EXPECT_TRUE(rig.udt.m_closing);
  EXPECT_EQ(rig.udt.m_broken_grace, 30);
  EXPECT_TRUE(rig.peer.receive(50).empty());  // breaking sends nothing
}

TEST(ExpiryTimer, AnyPacketFromThePeerResetsTheCount) {
  TimerRig rig;
  std::vector<uint64_t> at = rig.run_expiries(5);
  ASSERT_EQ(at.size(), 5u);
  EXPECT_EQ(rig.udt.m_expiry_count, 6);
  rig.receive_keep_alive();
  EXPECT_EQ(rig.udt.m_expiry_count, 1);
  at = rig.run_expiries(2);
  ASSERT_EQ(at.size(), 2u);
  EXPECT_EQ(at[0], expected_gap_us(1));
  EXPECT_EQ(at[1] - at[0], expected_gap_us(2));
  // Long after the first silence began, the count started over: not broken.
  at = rig.run_expiries(18);
  EXPECT_EQ(at.size(), 18u);
  EXPECT_FALSE(rig.udt.m_broken);
}

// A packet packed into a send batch may be acknowledged before the batch's
// send call returns (a fast peer, or a forged ACK): the ACK is taken (its
// window moves) but must not free the block, which the application could then
// overwrite while the kernel still reads it. Once the batch is out, the send
// worker's call frees it, with no second ACK (the peer never repeats one
// that ACK2 confirmed).
TEST(SentMark, AckOfABatchStillBeingSentFreesItsBlockOnlyOnceSent) {
  TimerRig rig;
  rig.udt.m_send_buffer->append(std::vector<char>(956, 'x').data(), 956);
  CUdtPacket packet;
  uint64_t ts = 0;
  ASSERT_EQ(rig.udt.pack_data(packet, ts), 956);
  const int32_t seq = packet.seq_no();
  ASSERT_EQ(rig.udt.m_send_buffer->used_blocks(), 1);

  auto ack = [&] {
    int32_t words[4] = {seq_next(seq), 100000, 50000, 8192};
    int32_t number = 1;
    CUdtPacket a;
    a.pack(kCtlAck, &number, words, 16);
    a.set_id(test::kRigOwnId);
    rig.udt.process_control(a);
  };
  ack();
  EXPECT_EQ(rig.udt.m_send_buffer->used_blocks(), 1);
  EXPECT_FALSE(rig.udt.m_broken);  // packed, so not beyond what the socket sent
  EXPECT_EQ(rig.udt.m_last_ack_received.load(), seq_next(seq));

  rig.udt.m_sent_seq = seq;  // what the send worker marks after the batch
  rig.udt.on_batch_sent();
  EXPECT_EQ(rig.udt.m_send_buffer->used_blocks(), 0);
}

// The delivery rate a full ACK reports sets the period when the protocol's
// own slow start ends, a few ACKs after the start: in slow start the latest
// report is taken whole (the 7/8 average would still be near the initial 16 a
// second), afterwards it is averaged.
TEST(AckRates, SlowStartTakesTheReceiversLatestRateThenAverages) {
  CCCFactory<CUDTCC> udt_cc;
  TimerRig rig(&udt_cc);
  rig.udt.m_send_buffer->append(std::vector<char>(3 * 956, 'x').data(), 3 * 956);
  // Packed here before any ACK: an ACK puts the socket on the schedule, and
  // from then on only the port's send worker may pack.
  int32_t seqs[3];
  for (int32_t& s : seqs) {
    CUdtPacket packet;
    uint64_t ts = 0;
    ASSERT_EQ(rig.udt.pack_data(packet, ts), 956);
    s = packet.seq_no();
  }
  rig.udt.m_sent_seq = seqs[2];
  int32_t number = 0;
  auto ack_with_rate = [&](int32_t acked, int32_t rate) {
    int32_t words[6] = {seq_next(acked), 1000, 500, 8192, rate, 100000};
    CUdtPacket a;
    a.pack(kCtlAck, &++number, words, 24);
    a.set_id(test::kRigOwnId);
    rig.clock.advance(20'000);  // past the rate control interval
    rig.udt.process_control(a);
  };
  ack_with_rate(seqs[0], 500'000);
  EXPECT_EQ(rig.udt.m_delivery_rate, 500'000);
  ack_with_rate(seqs[1], 400'000);
  EXPECT_EQ(rig.udt.m_delivery_rate, 400'000);
  CUdtPacket loss;
  int32_t lost = seqs[2];
  loss.pack(kCtlLossReport, nullptr, &lost, 4);
  loss.set_id(test::kRigOwnId);
  rig.udt.process_control(loss);  // ends slow start
  ack_with_rate(seqs[2], 800'000);
  EXPECT_EQ(rig.udt.m_delivery_rate, (400'000 * 7 + 800'000) / 8);
}

// A full-size data packet leaves the ACK to the timers: it goes out at the
// first worker pass after the 10 ms ACK period, not at the 100 ms sweep.
TEST(AckTimer, ReceivedDataIsAcknowledgedOnThePassAfterTheAckPeriod) {
  TimerRig rig;
  rig.recv_queue.poll_once();  // takes the socket over
  sockaddr_in local{};
  rig.channel.local_address(reinterpret_cast<sockaddr*>(&local));
  const int32_t seq = rig.udt.m_peer_isn;
  std::vector<uint8_t> data(16 + 956, 0x5A);  // full size at MSS 1000
  const uint32_t header[4] = {static_cast<uint32_t>(seq), 0xC0000001u, 0,
                              static_cast<uint32_t>(test::kRigOwnId)};
  for (int w = 0; w < 4; ++w)
    for (int i = 0; i < 4; ++i) data[4 * w + i] = static_cast<uint8_t>(header[w] >> (24 - 8 * i));
  rig.peer.send(local, data);
  rig.recv_queue.poll_once();
  ASSERT_EQ(rig.udt.m_recv_seq, seq);
  EXPECT_TRUE(rig.peer.receive(30).empty());  // the ACK period has not passed

  rig.clock.advance(11'000);
  rig.recv_queue.poll_once();
  const std::vector<uint8_t> ack = rig.peer.receive(1000);
  ASSERT_GE(ack.size(), 20u);
  EXPECT_EQ(ack[0], 0x80);
  EXPECT_EQ(ack[1], kCtlAck);
  const uint32_t acked = uint32_t(ack[16]) << 24 | uint32_t(ack[17]) << 16 |
                         uint32_t(ack[18]) << 8 | uint32_t(ack[19]);
  EXPECT_EQ(static_cast<int32_t>(acked), seq_next(seq));
}

}  // namespace
}  // namespace zc::transport
