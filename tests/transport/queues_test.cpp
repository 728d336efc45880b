// The channel with both workers on loopback, talking to connection doubles:
// paced sending through the heap, dispatch by id, type and source address,
// handshakes of connecting sockets, unit exhaustion, the timer check and shutdown.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include "fake_connection.h"
#include "raw_udp.h"
#include "transport/peer_ip.h"
#include "transport/recv_queue.h"
#include "transport/send_queue.h"

namespace zc::transport {
namespace {

using test::FakeConnection;
using test::loopback;
using test::RawUdp;
using test::sa;
using test::unhex;

constexpr int kPayload = 956;

// One port: a channel with its timer and both queues, as a multiplexer has them.
struct Port {
  // `receive_worker` false: the test turns the receive worker's loop itself.
  explicit Port(int unit_limit = 0, bool receive_worker = true) {
    sockaddr_in any = loopback();
    channel.open(sa(any));
    channel.local_address(reinterpret_cast<sockaddr*>(&addr));
    send_queue.init(&channel, &timer);
    recv_queue.init(32, kPayload, AF_INET, 1024, &channel, &timer, unit_limit, receive_worker);
  }
  CUdpChannel channel;
  CPortTimer timer;
  sockaddr_in addr{};
  CSendQueue send_queue;
  CRecvQueue recv_queue;
};

bool wait_until(const std::function<bool()>& done, int ms = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A data packet to `id` as raw bytes.
std::vector<uint8_t> data_bytes(int32_t id, int32_t seq) {
  CUdtPacket p;
  char hex[80];
  std::snprintf(hex, sizeof(hex), "%08x c0000001 00000000 %08x 61626364",
                static_cast<unsigned>(seq), static_cast<unsigned>(id));
  (void)p;
  return unhex(hex);
}

// A handshake of `type` to `id` with a payload of `size` bytes whose last four
// words (big-endian on the wire) are `pair`.
std::vector<uint8_t> handshake_bytes(int type, int32_t id, int size, const uint32_t pair[4]) {
  std::vector<uint8_t> b(16 + static_cast<size_t>(size), 0);
  b[0] = 0x80;
  b[1] = static_cast<uint8_t>(type);
  for (int i = 0; i < 4; ++i)
    b[12 + i] = static_cast<uint8_t>(static_cast<uint32_t>(id) >> (24 - 8 * i));
  if (pair && size >= 16)
    for (int w = 0; w < 4; ++w)
      for (int i = 0; i < 4; ++i)
        b[16 + static_cast<size_t>(size) - 16 + 4 * w + i] =
            static_cast<uint8_t>(pair[w] >> (24 - 8 * i));
  return b;
}

constexpr int32_t kProbeSeq = 0x7FFFFF00;

// The worker takes new connections over at the start of its next turn; until
// then their packets find no socket. Probes until `c` is handed one, then
// forgets the probes.
void wait_registered(FakeConnection& c, const std::function<void()>& send_probe) {
  for (int i = 0; i < 200 && c.data_count() == 0; ++i) {
    send_probe();
    wait_until([&] { return c.data_count() > 0; }, 10);
  }
  ASSERT_GT(c.data_count(), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // late probes
  std::lock_guard<std::mutex> lock(c.mutex);
  c.data_seqs.clear();
}

void probe_from(CUdpChannel& channel, const sockaddr_in& to, int32_t id) {
  char payload[4] = {};
  CUdtPacket p;
  p.set_seq_no(kProbeSeq);
  p.set_id(id);
  p.set_payload(payload, 4);
  channel.sendto(sa(to), p);
}

TEST(Queues, PacedDataComesBackDispatchedToTheRightId) {
  // Connections outlive the ports' workers, as the socket manager ensures.
  FakeConnection a1(101), a2(102), b1(201), b2(202);
  Port a, b;
  a1.set_peer(b.addr);
  a2.set_peer(b.addr);
  b1.set_peer(a.addr);
  b2.set_peer(a.addr);
  a1.peer_id = 201;
  a2.peer_id = 202;
  a1.to_send = a2.to_send = 10;
  a1.interval_us = 2000;
  a2.interval_us = 500;
  b.recv_queue.add_connected(&b1);
  b.recv_queue.add_connected(&b2);
  EXPECT_TRUE(b1.m_timer_node.m_on_list);
  wait_registered(b1, [&] { probe_from(a.channel, b.addr, 201); });
  wait_registered(b2, [&] { probe_from(a.channel, b.addr, 202); });

  a.send_queue.schedule()->update(&a1, false);
  a.send_queue.schedule()->update(&a2, false);
  ASSERT_TRUE(wait_until([&] { return b1.data_count() == 10 && b2.data_count() == 10; }))
      << b1.data_count() << " " << b2.data_count();

  std::vector<int32_t> want1, want2;
  for (int i = 0; i < 10; ++i) {
    want1.push_back(101000 + i);
    want2.push_back(102000 + i);
  }
  EXPECT_EQ(b1.seqs(), want1);
  EXPECT_EQ(b2.seqs(), want2);
  // The worker never asked a socket for a packet before the time it gave.
  EXPECT_EQ(a1.early_calls, 0);
  EXPECT_EQ(a2.early_calls, 0);
  EXPECT_TRUE(wait_until([&] { return a.send_queue.schedule()->size() == 0; }));
  EXPECT_GE(b1.timer_checks, 10);

  // A datagram for 201 from an address other than its peer's is not handed
  // over; the real peer's next packet, sent after it, is.
  RawUdp stranger;
  stranger.send(b.addr, data_bytes(201, 555));
  CUdtPacket p;
  char payload[4] = {'x', 'y', 'z', 'w'};
  p.set_seq_no(777);
  p.set_msg_word(kMsgFirst | kMsgLast | 2);
  p.set_id(201);
  p.set_payload(payload, 4);
  a.channel.sendto(sa(b.addr), p);
  ASSERT_TRUE(wait_until([&] { return b1.data_count() == 11; }));
  EXPECT_EQ(b1.seqs().back(), 777);
}

TEST(Queues, PairedHandshakesReachConnectingSocketsByTheirPairWords) {
  FakeConnection c(300, false);
  Port port;
  RawUdp remote;
  const uint32_t entry_pair[4] = {1, 2, 3, 4};
  const uint32_t packet_pair[4] = {3, 4, 1, 2};
  c.m_rendezvous = true;
  c.m_connecting = true;
  c.m_candidates_pending = true;
  c.m_blocking_recv = true;  // the worker completes id-0 paired handshakes itself anyway
  c.m_last_request_time = 12345;
  sockaddr_in candidate = loopback(45000);
  c.set_peer(candidate);
  port.recv_queue.add_connecting(300, &c, AF_INET, sa(candidate), CPortTimer::now_us() + 30'000'000,
                                 entry_pair);

  // Too short to carry pair words: dropped.
  remote.send(port.addr, handshake_bytes(kCtlPairedHandshake, 0, 12, packet_pair));
  // From an address that is no candidate, with id 0: matched by its pair words.
  remote.send(port.addr, handshake_bytes(kCtlPairedHandshake, 0, 64, packet_pair));
  ASSERT_TRUE(wait_until([&] { return c.connect_count() == 1; }));
  EXPECT_EQ(c.connect_lengths[0], 64);
  EXPECT_FALSE(c.m_candidates_pending);
  EXPECT_TRUE(same_address(c.peer_addr(), sa(remote.addr()), AF_INET));
  EXPECT_TRUE(wait_until([&] { return c.m_last_request_time != 12345u; }));

  // With the socket's id it is matched by id and handed over as well.
  remote.send(port.addr, handshake_bytes(kCtlPairedHandshake, 300, 64, packet_pair));
  ASSERT_TRUE(wait_until([&] { return c.connect_count() == 2; }));
  EXPECT_EQ(c.connect_ids[1], 300);
  EXPECT_EQ(c.connect_lengths[1], 64);
}

// A blocking connect does not wait for its thread: the worker runs every
// packet for a connecting socket through connect(), and a data packet that
// completes the connection is processed, not lost.
TEST(Queues, WorkerCompletesBlockingConnectsAndKeepsTheCompletingDataPacket) {
  FakeConnection connecting(310, false);
  FakeConnection marker(311);  // outlives the port's workers
  Port port;
  RawUdp peer;
  connecting.m_connecting = true;
  connecting.m_blocking_recv = true;
  connecting.set_peer(peer.addr());
  port.recv_queue.add_connecting(310, &connecting, AF_INET, sa(peer.addr()),
                                 CPortTimer::now_us() + 30'000'000, nullptr);
  // Plain handshakes with id 0 are found by their source address.
  peer.send(port.addr, handshake_bytes(kCtlHandshake, 0, 48, nullptr));
  ASSERT_TRUE(wait_until([&] { return connecting.connect_count() == 1; }));
  EXPECT_EQ(connecting.connect_lengths[0], 48);

  // Unusable (-1): the data packet is dropped.
  {
    std::lock_guard<std::mutex> lock(connecting.mutex);
    connecting.connect_result = -1;
  }
  peer.send(port.addr, data_bytes(310, 5));
  ASSERT_TRUE(wait_until([&] { return connecting.connect_count() == 2; }));
  EXPECT_EQ(connecting.data_count(), 0u);

  // Completing (0): the same packet then goes to process_data.
  {
    std::lock_guard<std::mutex> lock(connecting.mutex);
    connecting.connect_result = 0;
  }
  peer.send(port.addr, data_bytes(310, 6));
  ASSERT_TRUE(wait_until([&] { return connecting.data_count() == 1; }));
  EXPECT_EQ(connecting.seqs()[0], 6);
  EXPECT_EQ(connecting.connect_count(), 3u);

  // remove_connecting: the list forgets the socket.
  port.recv_queue.remove_connecting(310);
  peer.send(port.addr, data_bytes(310, 7));
  marker.set_peer(peer.addr());
  port.recv_queue.add_connected(&marker);
  wait_registered(marker, [&] { peer.send(port.addr, data_bytes(311, kProbeSeq)); });
  EXPECT_EQ(connecting.connect_count(), 3u);
}

// A turn reads the datagrams queued in one call, each into a unit of its own,
// and each keeps the time it reached the host: the gaps the peer left between
// its groups survive a read that came long after. A read that fills its batch
// asks for twice as many next time (4 at first), so 9 take two turns.
TEST(Queues, OneTurnReadsTheQueuedBatchWithEachDatagramsArrivalTime) {
  FakeConnection c(360);
  Port port(0, false);
  RawUdp peer;
  c.set_peer(peer.addr());
  c.keep_units = &port.recv_queue.unit_pool();
  port.recv_queue.add_connected(&c);
  port.recv_queue.poll_once();  // takes the connection over (and waits 10 ms)
  for (int group = 0; group < 3; ++group) {
    for (int i = 0; i < 3; ++i) peer.send(port.addr, data_bytes(360, group * 3 + i));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  port.recv_queue.poll_once();
  EXPECT_EQ(c.data_count(), 4u);
  port.recv_queue.poll_once();
  std::lock_guard<std::mutex> lock(c.mutex);
  ASSERT_EQ(c.data_seqs, (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
  const std::set<CRecvUnit*> units(c.kept.begin(), c.kept.end());
  EXPECT_EQ(units.size(), 9u);
  for (size_t i = 1; i < c.arrivals.size(); ++i) {
    const uint64_t gap = c.arrivals[i] - c.arrivals[i - 1];
    ASSERT_GE(c.arrivals[i], c.arrivals[i - 1]);
    if (i % 3 == 0)
      EXPECT_GE(gap, 4000u) << i;  // the sender's pause, not the read's moment
    else
      EXPECT_LT(gap, 4000u) << i;
  }
  for (CRecvUnit* u : c.kept) port.recv_queue.unit_pool().release(u);
}

// A datagram that completes a connecting socket hands the socket to the
// worker; the data behind it in the same batch must find it connected, not
// go back to the connecting list (whose handshake is over).
TEST(Queues, DataBehindTheCompletingPacketInOneBatchReachesTheSocket) {
  FakeConnection c(370, false);
  Port port(0, false);
  RawUdp peer;
  c.m_connecting = true;
  c.set_peer(peer.addr());
  c.connect_result = 0;
  c.complete_into = &port.recv_queue;
  port.recv_queue.add_connecting(370, &c, AF_INET, sa(peer.addr()),
                                 CPortTimer::now_us() + 30'000'000, nullptr);
  for (int i = 0; i < 4; ++i) peer.send(port.addr, data_bytes(370, 6 + i));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  port.recv_queue.poll_once();
  EXPECT_EQ(c.seqs(), (std::vector<int32_t>{6, 7, 8, 9}));
  EXPECT_EQ(c.connect_count(), 1u);
}

TEST(Queues, WithEveryUnitInUseDatagramsAreReadAndDiscarded) {
  FakeConnection c(320);
  Port port(32);  // the pool may not grow past its first block
  RawUdp peer;
  c.set_peer(peer.addr());
  c.keep_units = &port.recv_queue.unit_pool();
  port.recv_queue.add_connected(&c);
  wait_registered(c, [&] { peer.send(port.addr, data_bytes(320, kProbeSeq)); });
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    for (CRecvUnit* u : c.kept) port.recv_queue.unit_pool().release(u);
    c.kept.clear();
  }
  for (int i = 0; i < 32; ++i) peer.send(port.addr, data_bytes(320, i));
  ASSERT_TRUE(wait_until([&] { return c.data_count() == 32; }));
  for (int i = 0; i < 100; ++i) peer.send(port.addr, data_bytes(320, 100 + i));
  ASSERT_TRUE(wait_until([&] { return port.recv_queue.discarded_datagrams() == 100; }));
  EXPECT_EQ(c.data_count(), 32u);
  EXPECT_EQ(port.recv_queue.unit_pool().total_units(), 32);

  // The application reads everything; the channel did not back up meanwhile,
  // so the next datagram is the first one handed over.
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    for (CRecvUnit* u : c.kept) port.recv_queue.unit_pool().release(u);
    c.kept.clear();
    c.keep_units = nullptr;
  }
  // The worker may have found no unit just before the release and be waiting
  // to discard one more datagram, so send until one is handed over.
  for (int i = 0; i < 50 && c.data_count() == 32; ++i) {
    peer.send(port.addr, data_bytes(320, 1000 + i));
    wait_until([&] { return c.data_count() == 33; }, 100);
  }
  ASSERT_EQ(c.data_count(), 33u);
  EXPECT_GE(c.seqs()[32], 1000);
}

TEST(Queues, TimerCheckRunsIdleSocketsAndDropsDeadOnes) {
  FakeConnection c(330);
  Port port;
  c.set_peer(loopback(1));
  port.recv_queue.add_connected(&c);
  ASSERT_TRUE(wait_until([&] { return c.timer_checks >= 2; }));  // every 100 ms without traffic
  EXPECT_TRUE(c.m_timer_node.m_on_list);
  c.m_closing = true;
  ASSERT_TRUE(wait_until([&] { return !c.m_timer_node.m_on_list; }));
  const int checks = c.timer_checks;
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(c.timer_checks, checks);
}

TEST(Queues, AckStepRunsOnEveryPassUntilTheSocketHasNothingUnconfirmed) {
  FakeConnection c(350);
  Port port;
  RawUdp peer;
  c.set_peer(peer.addr());
  port.recv_queue.add_connected(&c);
  ASSERT_EQ(c.ack_checks, 0);  // no data yet: nothing to acknowledge
  wait_registered(c, [&] { peer.send(port.addr, data_bytes(350, kProbeSeq)); });
  // Passes come at most 10 ms apart; the idle sweep only every 100 ms.
  const int sweeps = c.timer_checks;
  ASSERT_TRUE(wait_until([&] { return c.ack_checks >= 10; }));
  EXPECT_LE(c.timer_checks - sweeps, 5);

  c.ack_pending = false;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const int checks = c.ack_checks;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(c.ack_checks, checks);

  c.ack_pending = true;  // the next data packet puts it back
  peer.send(port.addr, data_bytes(350, 1));
  EXPECT_TRUE(wait_until([&] { return c.ack_checks >= checks + 5; }));
}

TEST(Queues, WorkersStopPromptlyWhenTheirQueuesClose) {
  FakeConnection c(340);
  auto port = std::make_unique<Port>();
  c.set_peer(loopback(9));
  c.to_send = 5;
  c.interval_us = 60'000'000;  // the send worker sleeps towards a minute away
  port->send_queue.schedule()->update(&c, false);
  ASSERT_TRUE(wait_until([&] { return c.sent == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto start = std::chrono::steady_clock::now();
  port.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

}  // namespace
}  // namespace zc::transport
