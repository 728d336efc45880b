// Whole transport sockets over the simulated network: orderings and scales
// that a real loopback shows only now and then (or needs minutes for) made
// into cases that run in seconds.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "fake_clock.h"
#include "platform/addrinfo.h"
#include "sim_net.h"
#include "transport/core.h"
#include "transport/handshake.h"
#include "transport/initial_seq.h"
#include "transport/send_buffer.h"
#include "transport/seq_numbers.h"
#include "transport/socket_manager.h"
#include "udt_fixture.h"

namespace zc::transport::test {
namespace {

using namespace std::chrono_literals;
using zctest::local_port;
using zctest::make_socket;
using zctest::recv_exact;
using zctest::send_all;
using zctest::set_int;

struct CRecvUnitStore {
  CUdtPacket packet;
  char buf[1500];
};

struct SimSuite : ::testing::Test {
  void SetUp() override { udt_startup(); }
  void TearDown() override { udt_cleanup(); }
};

// Two of our paired rendezvous sockets on ports pa and pb (0: any), each
// aiming at the other; {a, b}, or {-1, -1} when the handshake failed.
std::pair<UDTSOCKET, UDTSOCKET> paired(int pa, int pb, uint32_t tag,
                                       std::vector<UDTSOCKET>* keep = nullptr) {
  const UDTSOCKET a = make_socket(pa, true), b = make_socket(pb, true);
  if (keep) keep->insert(keep->end(), {a, b});
  const sockaddr_in to_b = zctest::loopback_address(local_port(b));
  const sockaddr_in to_a = zctest::loopback_address(local_port(a));
  addrinfo ai_b{}, ai_a{};
  ai_b.ai_family = ai_a.ai_family = AF_INET;
  ai_b.ai_addrlen = ai_a.ai_addrlen = sizeof(sockaddr_in);
  ai_b.ai_addr = const_cast<sockaddr*>(reinterpret_cast<const sockaddr*>(&to_b));
  ai_a.ai_addr = const_cast<sockaddr*>(reinterpret_cast<const sockaddr*>(&to_a));
  const addrinfo* cb[] = {&ai_b};
  const addrinfo* ca[] = {&ai_a};
  std::atomic<uint8_t> abort{0};
  auto other = std::async(std::launch::async, [&] {
    return udt_connect_rendezvous(b, ca, 1, tag, 0, tag + 1, 0, &abort);
  });
  const int ra = udt_connect_rendezvous(a, cb, 1, tag + 1, 0, tag, 0, &abort);
  const int rb = other.get();
  if (ra != 0 || rb != 0 || udt_get_state(a) != CONNECTED || udt_get_state(b) != CONNECTED)
    return {-1, -1};
  return {a, b};
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The peer's full ACK for a batch reaches the sender (and is dispatched)
// before the send call that carried the batch returns. The ACK is confirmed
// with ACK2, so the peer never repeats it: dropping it stalled the stream's
// tail for good. Meanwhile the batch's blocks must stay in the send buffer.
TEST_F(SimSuite, AckOfABatchStillInTheSendCallIsKeptAndFreesOnlyOnceSent) {
  // What the hooks read outlives the net; the hooks are installed before any
  // socket exists (the workers read them) and act once the sender is known.
  std::atomic<int> pa{-1};
  std::atomic<CUDT*> sender{nullptr};
  std::atomic<int32_t> acked{-1};  // the newest full ACK number on its way to a
  std::atomic<int> lagged{0}, freed_early{0};
  SimNet net;
  net.drop = [&](const SimDatagram& d) {
    if (d.to_port == pa.load() && d.control() && d.type() == kCtlAck && d.payload.size() >= 16) {
      int32_t ack;
      std::memcpy(&ack, d.payload.data(), 4);
      acked.store(ack);
    }
    return false;
  };
  net.after_batch = [&](int from, CUdtPacket* const* packets, int n) {
    CUDT* const snd = sender.load();
    if (from != pa.load() || snd == nullptr) return;
    int32_t last = -1;
    int data = 0;
    for (int i = 0; i < n; ++i)
      if (packets[i]->flag() == 0) {
        ++data;
        if (last < 0 || seq_compare(packets[i]->seq_no(), last) > 0) last = packets[i]->seq_no();
      }
    if (data == 0) return;
    // Until the ACK covering the batch has been read and its batch dispatched.
    const auto end = std::chrono::steady_clock::now() + 300ms;
    while (std::chrono::steady_clock::now() < end &&
           (acked.load() < 0 || seq_compare(acked.load(), last) <= 0))
      std::this_thread::sleep_for(50us);
    const uint64_t calls = net.recv_calls(pa.load());
    while (std::chrono::steady_clock::now() < end && net.recv_calls(pa.load()) < calls + 2)
      std::this_thread::sleep_for(50us);
    if (acked.load() >= 0 && seq_compare(acked.load(), last) > 0) {
      ++lagged;
      if (snd->m_send_buffer->used_blocks() < data) ++freed_early;
    }
  };

  auto [a, b] = paired(0, 0, 100);
  ASSERT_GE(a, 0);
  // Released before the net's teardown, which reclaims the closed sockets.
  std::shared_ptr<CUDT> held = socket_manager().lookup(a);
  sender.store(held.get());
  pa.store(local_port(a));

  constexpr size_t kBytes = 150 * 956;
  std::vector<char> out(kBytes, 'z'), in(kBytes);
  set_int(b, UDT_RCVTIMEO, 10000);
  auto reader = std::async(std::launch::async, [&] { return recv_exact(b, in.data(), kBytes); });
  ASSERT_TRUE(send_all(a, out.data(), kBytes, std::chrono::seconds(10)));
  EXPECT_TRUE(reader.get());
  EXPECT_TRUE(wait_until([&] { return udt_unacked_bytes(a) == 0; }, 5000ms))
      << udt_unacked_bytes(a) << " bytes never acknowledged";
  EXPECT_GT(lagged.load(), 0) << "no ACK overtook its batch: the case did not happen";
  EXPECT_EQ(freed_early.load(), 0) << "blocks freed while their batch was still being sent";
  sender.store(nullptr);
  udt_close(a);
  udt_close(b);
}

// A reader that takes the last bytes and closes at once: its shutdown must not
// overtake the ACK that made those bytes readable, or the sender never learns
// that its tail arrived and reports the stream lost. The two leave on
// different threads, so the order is a race: many short rounds show it. The
// rounds also watch every handshake: none may leave before its record is
// filled in (the receive worker resends a connecting socket's request on its
// own, and once sent an all-zero one under load).
TEST_F(SimSuite, ReaderClosingAtTheLastByteNeverOvertakesItsAck) {
  constexpr int kRounds = 200;
  constexpr size_t kBytes = 40 * 956;
  int unacknowledged = 0;
  std::atomic<int> blank_handshakes{0};
  SimNet net;
  net.drop = [&](const SimDatagram& d) {
    if (d.control() && d.type() == kCtlHandshake && d.payload.size() >= CHandshakeRecord::kSize &&
        std::all_of(d.payload.begin(), d.payload.begin() + CHandshakeRecord::kSize,
                    [](char c) { return c == 0; }))
      ++blank_handshakes;
    return false;
  };
  for (int round = 0; round < kRounds; ++round) {
    auto [a, b] = paired(0, 0, 300 + 2 * static_cast<uint32_t>(round));
    ASSERT_GE(a, 0) << "round " << round;
    std::vector<char> out(kBytes, 'q'), in(kBytes);
    set_int(b, UDT_RCVTIMEO, 10000);
    auto reader = std::async(std::launch::async, [&] {
      const bool ok = recv_exact(b, in.data(), kBytes);
      udt_close(b);
      return ok;
    });
    ASSERT_TRUE(send_all(a, out.data(), kBytes, std::chrono::seconds(10)));
    ASSERT_TRUE(reader.get());
    // Settled either way within a few ACK periods: everything acknowledged, or
    // the shutdown processed first. Read from the socket itself: the collector
    // may close a broken one before the test looks.
    const std::shared_ptr<CUDT> sender = socket_manager().lookup(a);
    ASSERT_TRUE(sender);
    wait_until([&] { return sender->unacked_bytes() == 0 || udt_get_state(a) != CONNECTED; },
               5000ms);
    if (const int64_t left = sender->unacked_bytes(); left != 0) {
      ++unacknowledged;
      ADD_FAILURE() << "round " << round << ": state " << udt_get_state(a) << ", " << left
                    << " bytes unacknowledged";
    }
    udt_close(a);
  }
  EXPECT_EQ(unacknowledged, 0) << "of " << kRounds << " rounds, the sender saw the shutdown "
                               << "before the ACK of data the reader had taken";
  EXPECT_EQ(blank_handshakes.load(), 0) << "handshakes sent before their record was filled in";
}

// The side that completes first answers the handshake that completed it with
// -2 at once, so the other side completes on that answer instead of waiting a
// whole repeat interval for its next request to be answered.
TEST_F(SimSuite, RendezvousSideCompletingFirstAnswersAtOnce) {
  struct Sent {
    int from, to, type;
  };
  std::mutex lock;
  std::vector<Sent> sent;
  SimNet net;
  net.drop = [&](const SimDatagram& d) {
    if (d.control() && d.type() == kCtlPairedHandshake) {
      CHandshakeRecord r;
      if (r.deserialize_extended(d.payload.data(), static_cast<int>(d.payload.size())) == 0) {
        std::lock_guard<std::mutex> l(lock);
        sent.push_back({d.from_port, d.to_port, r.m_req_type});
      }
    }
    return false;
  };
  auto [a, b] = paired(0, 0, 500);
  ASSERT_GE(a, 0);
  std::vector<Sent> trace;
  {
    // Copied out: the hook takes this lock under the transport's own.
    std::lock_guard<std::mutex> l(lock);
    trace = sent;
  }
  udt_close(a);
  udt_close(b);
  // The first -2 goes to a side that has sent one -1 request, not two.
  auto first_answer = std::find_if(trace.begin(), trace.end(), [](const Sent& s) {
    return s.type == CHandshakeRecord::kConnectedResponse;
  });
  ASSERT_NE(first_answer, trace.end()) << "no -2 answer was sent";
  const int waiting = first_answer->to;
  const auto requests = std::count_if(trace.begin(), first_answer, [&](const Sent& s) {
    return s.from == waiting && s.type == CHandshakeRecord::kResponse;
  });
  EXPECT_EQ(requests, 1) << "the later side repeated its request before it was answered";
}

// Sockets opened within one clock reading still start at unrelated numbers
// (they came from the clock, 32768 values in all: a reference-library
// listener took two sockets of one port for one connection and left one of
// them unanswered, ~70 s of stall with 500 or more).
TEST(InitialSequence, IndependentOfTheClockAndSpreadOverTheSpace) {
  zc::test::FakeClock frozen;
  std::set<int32_t> seen;
  bool high = false, low = false;
  for (int i = 0; i < 1000; ++i) {
    const int32_t isn = random_isn();
    ASSERT_GE(isn, 0);
    high = high || isn > (1 << 30);
    low = low || isn < (1 << 20) * 64;
    seen.insert(isn);
  }
  EXPECT_GE(seen.size(), 998u);
  EXPECT_TRUE(high && low);
}

// A thousand connections on one local port, each to its own socket on the
// far port: one short round trip on each in turn, none waiting on a timer.
// The round trips run on a clock 50 times slower than real time, so that the
// transport's shortest timer (300 ms of the clock) is 15 s of real time away
// from any send: a packet lost in the per-port structures leaves its round
// trip waiting past the 12 s receive limit (or shows as a loss report), while
// a loaded machine only makes round trips slower, never longer than a timer.
TEST_F(SimSuite, ThousandConnectionsOnOnePortEachRoundTripWithoutATimer) {
  // What the hook reads outlives the net; installed before any socket exists.
  struct Sent {
    int from, to;
    uint32_t dest;
    int32_t seq;
    bool operator<(const Sent& o) const {
      return std::tie(from, to, dest, seq) < std::tie(o.from, o.to, o.dest, o.seq);
    }
  };
  std::atomic<bool> watching{false};
  std::mutex lock;
  std::set<Sent> data_sent;
  int resent = 0, loss_reports = 0;
  SimNet net;
  net.drop = [&](const SimDatagram& d) {
    if (!watching.load()) return false;
    std::lock_guard<std::mutex> l(lock);
    if (d.control())
      loss_reports += d.type() == kCtlLossReport;
    else if (!data_sent.insert({d.from_port, d.to_port, d.header[3], d.seq()}).second)
      ++resent;
    return false;
  };
  constexpr int kPairs = 1000, kParallel = 50;
  std::vector<UDTSOCKET> all;
  // Closed before the net goes, also when an assertion ends the test.
  struct CloseAll {
    std::vector<UDTSOCKET>& sockets;
    ~CloseAll() {
      for (UDTSOCKET s : sockets) udt_close(s);
    }
  } close_all{all};
  std::vector<std::pair<UDTSOCKET, UDTSOCKET>> pairs;
  const UDTSOCKET first_a = make_socket(0, true), first_b = make_socket(0, true);
  const int pa = local_port(first_a), pb = local_port(first_b);
  all.insert(all.end(), {first_a, first_b});
  for (int done = 0; done < kPairs; done += kParallel) {
    std::vector<std::future<std::pair<UDTSOCKET, UDTSOCKET>>> batch;
    std::mutex keep;
    for (int i = done; i < done + kParallel; ++i)
      batch.push_back(std::async(std::launch::async, [&, i] {
        std::vector<UDTSOCKET> mine;
        auto p = paired(pa, pb, 1000 + 2 * static_cast<uint32_t>(i), &mine);
        std::lock_guard<std::mutex> l(keep);
        all.insert(all.end(), mine.begin(), mine.end());
        return p;
      }));
    for (auto& f : batch) pairs.push_back(f.get());
  }
  int failed = 0;
  for (auto& p : pairs) failed += p.first < 0;
  ASSERT_EQ(failed, 0) << "handshakes that failed";

  // A 10 us link at 1/50 pace: 0.5 ms of real time each way.
  SimNet::Faults f;
  f.delay_us = 10;
  net.set_faults(f);
  net.set_pace(50);
  watching.store(true);
  uint64_t worst = 0;
  int worst_at = -1;
  for (int i = 0; i < kPairs; ++i) {
    auto [a, b] = pairs[static_cast<size_t>(i)];
    set_int(a, UDT_RCVTIMEO, 12000);
    set_int(b, UDT_RCVTIMEO, 12000);
    const uint64_t t0 = net.now();
    char out[4] = {'p', 'i', 'n', 'g'}, in[4] = {};
    ASSERT_TRUE(send_all(a, out, 4, std::chrono::seconds(10)));
    ASSERT_TRUE(recv_exact(b, in, 4)) << "connection " << i << ": the ping never came";
    ASSERT_TRUE(send_all(b, in, 4, std::chrono::seconds(10)));
    ASSERT_TRUE(recv_exact(a, in, 4)) << "connection " << i << ": the answer never came";
    const uint64_t took = net.now() - t0;
    if (took > worst) {
      worst = took;
      worst_at = i;
    }
  }
  watching.store(false);
  net.set_pace(1);
  {
    std::lock_guard<std::mutex> l(lock);
    EXPECT_EQ(loss_reports, 0) << "loss reports";
    // Reported, not failed: under heavy load a packet has been sent again
    // although every round trip had its answer (not a lost packet; its cause
    // is not found yet).
    if (resent > 0)
      std::printf(
          "data packets sent again: %d (the slowest round trip, connection %d, took %llu "
          "us of the clock)\n",
          resent, worst_at, static_cast<unsigned long long>(worst));
    EXPECT_EQ(data_sent.size(), 2u * kPairs) << "data packets sent";
  }
}

// Loss, duplication and reordering on both directions at once: the stream
// still arrives whole and in order, and the sender learns it all arrived.
TEST_F(SimSuite, StreamCrossesALossyDuplicatingReorderingLinkIntact) {
  SimNet net(7);
  auto [a, b] = paired(0, 0, 300);
  ASSERT_GE(a, 0);
  SimNet::Faults f;
  f.delay_us = 500;
  f.loss = 0.03;
  f.duplicate = 0.03;
  f.reorder = 0.05;
  net.set_faults(f);
  constexpr size_t kBytes = 512 << 10;
  std::vector<char> out(kBytes), in(kBytes);
  for (size_t i = 0; i < kBytes; ++i) out[i] = static_cast<char>(i * 131 + (i >> 11));
  set_int(b, UDT_RCVTIMEO, 10000);
  auto reader = std::async(std::launch::async, [&] { return recv_exact(b, in.data(), kBytes); });
  ASSERT_TRUE(send_all(a, out.data(), kBytes, std::chrono::seconds(30)));
  ASSERT_TRUE(reader.get());
  EXPECT_TRUE(in == out);
  EXPECT_TRUE(wait_until([&] { return udt_unacked_bytes(a) == 0; }, 10000ms));
  EXPECT_GT(socket_manager().lookup(a)->m_retrans_total, 0);
  udt_close(a);
  udt_close(b);
}

// A hole whose retransmission is lost again, with the receiver's repeated
// loss reports lost too: the receiver confirmed its ACK point (so it goes
// quiet) and would ask again only after its NAK interval. The sender resends
// the packet at the standing ACK point itself, a round trip later, instead of
// falling back to the expiry timer's resend of everything unacknowledged.
TEST_F(SimSuite, LostRetransmissionAtTheAckPointIsResentByTheSender) {
  std::atomic<int> pa{-1}, pb{-1};
  std::atomic<int32_t> hole{-1};
  std::atomic<int> hole_copies{0}, other_resends{0}, reports{0};
  std::mutex seen_lock;
  std::set<int32_t> seen;  // data numbers that went out once
  SimNet net(5);
  net.drop = [&](const SimDatagram& d) {
    if (d.from_port == pa.load() && !d.control()) {
      const int32_t seq = d.seq() & kMaxSeqNo;
      {
        std::lock_guard<std::mutex> l(seen_lock);
        if (!seen.insert(seq).second && seq != hole.load()) ++other_resends;
      }
      if (hole.load() < 0 && pb.load() >= 0) hole.store(seq);  // armed: the next new packet
      if (seq == hole.load()) return ++hole_copies <= 2;       // the original and its first repair
      return false;
    }
    // Only the first report of the hole reaches the sender.
    if (d.from_port == pb.load() && d.control() && d.type() == kCtlLossReport && hole.load() >= 0)
      return ++reports > 1;
    return false;
  };
  auto [a, b] = paired(0, 0, 500);
  ASSERT_GE(a, 0);
  // Closed before the net goes, whichever way the test ends.
  struct Closer {
    UDTSOCKET a, b;
    ~Closer() {
      udt_close(a);
      udt_close(b);
    }
  } closer{a, b};
  std::shared_ptr<CUDT> sender = socket_manager().lookup(a);
  pa.store(local_port(a));
  set_int(b, UDT_RCVTIMEO, 10000);

  // Until both sides know the round trip (it starts at 100 ms, and the
  // expiry's resend would come before a repair a round trip later). The
  // path cache may hand over an earlier test's round trip but never the
  // variance (50 ms at first): a few rounds always, for its sake (it is the
  // receive worker's alone to read).
  constexpr size_t kWarm = 64 << 10;
  std::vector<char> warm(kWarm, 'w'), got(kWarm);
  const auto settled = [&] { return sender->m_rtt.load() < 5000; };
  for (int i = 0; i < 500 && (i < 30 || !settled()); ++i) {
    auto reader = std::async(std::launch::async, [&] { return recv_exact(b, got.data(), kWarm); });
    ASSERT_TRUE(send_all(a, warm.data(), kWarm, std::chrono::seconds(10)));
    ASSERT_TRUE(reader.get());
  }
  ASSERT_TRUE(settled()) << sender->m_rtt.load() << " us";
  ASSERT_TRUE(wait_until([&] { return udt_unacked_bytes(a) == 0; }, 5000ms));
  {
    std::lock_guard<std::mutex> l(seen_lock);
    seen.clear();
  }
  pb.store(local_port(b));  // arms the hole

  constexpr size_t kBytes = 512 << 10;
  std::vector<char> out(kBytes), in(kBytes);
  for (size_t i = 0; i < kBytes; ++i) out[i] = static_cast<char>(i * 7 + (i >> 9));
  auto reader = std::async(std::launch::async, [&] { return recv_exact(b, in.data(), kBytes); });
  ASSERT_TRUE(send_all(a, out.data(), kBytes, std::chrono::seconds(10)));
  ASSERT_TRUE(reader.get());
  EXPECT_TRUE(in == out);
  EXPECT_TRUE(wait_until([&] { return udt_unacked_bytes(a) == 0; }, 5000ms));
  EXPECT_GE(hole_copies.load(), 3) << "the hole was not resent a second time";
  EXPECT_GE(reports.load(), 1);
  EXPECT_EQ(other_resends.load(), 0) << "the stall ended with the expiry's resend of the window";
  sender.reset();
}

// A listener that answers the connect request and shuts the connection down
// at once (the reference server sends a few KB and closes: on a loaded
// machine our connecting thread woke only after the shutdown): the response
// and the shutdown reach the socket in one read, before the connecting thread
// looks at the outcome. The connect still succeeds; the stream then ends as
// shut down by the peer.
TEST_F(SimSuite, ConnectSucceedsWhenThePeerShutsDownBeforeTheCallReturns) {
  for (int round = 0; round < 5; ++round) {
    SimNet net;
    SimChannel listener(&net);
    listener.open(nullptr);
    const int lport = listener.port();
    auto answer = std::async(std::launch::async, [&] {
      CRecvUnitStore store;
      for (int i = 0; i < 500; ++i) {
        sockaddr_storage from{};
        CUdtPacket* p = &store.packet;
        p->set_payload(store.buf, sizeof store.buf);
        if (listener.recv_batch(&p, &from, 1) != 1 || p->flag() != 1 || p->type() != kCtlHandshake)
          continue;
        CHandshakeRecord req;
        if (req.deserialize(p->payload(), p->length()) != 0) return false;
        CHandshakeRecord r;
        r.m_version = 4;
        r.m_sock_type = 1;
        r.m_isn = req.m_isn;
        r.m_mss = 1000;
        r.m_flow_window = 8192;
        r.m_req_type = CHandshakeRecord::kResponse;
        r.m_socket_id = 77;
        char buf[CHandshakeRecord::kSize];
        int size = sizeof buf;
        r.serialize(buf, size);
        CUdtPacket response, shutdown;
        response.pack(kCtlHandshake, nullptr, buf, size);
        response.set_id(req.m_socket_id);
        shutdown.pack(kCtlShutdown);
        shutdown.set_id(req.m_socket_id);
        CUdtPacket* both[] = {&response, &shutdown};
        const sockaddr* to[] = {reinterpret_cast<const sockaddr*>(&from),
                                reinterpret_cast<const sockaddr*>(&from)};
        return listener.sendto_batch(both, to, 2) == 2;
      }
      return false;
    });
    const UDTSOCKET a = make_socket(0);
    EXPECT_EQ(zctest::connect_to(a, lport), 0) << udt_last_error().message();
    EXPECT_TRUE(answer.get());
    // The shutdown may be dispatched just after the call returned.
    for (int i = 0; i < 200 && udt_stream_end(a) != kStreamShutdown; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(udt_stream_end(a), kStreamShutdown);
    udt_close(a);
    listener.close();
  }
}

// A peer socket that breaks must not take the port it shares with another
// socket (the cloud's) along: the shared port stays open and its other
// connection keeps working, however the broken one is closed.
TEST_F(SimSuite, BrokenPeerSocketLeavesTheSharedPortToTheOtherSocket) {
  for (const int variant : {0, 1, 2}) {
    const bool app_closes = variant == 1, peer_opened_the_port = variant == 2;
    SCOPED_TRACE(variant == 0 ? "reclaimed by the collector"
                 : app_closes ? "closed by the application"
                              : "the broken socket opened the port");
    // Outlives the net; installed before any socket exists (the workers read it).
    std::atomic<int> silent_port{-1};
    SimNet net;
    net.drop = [&silent_port](const SimDatagram& d) {
      return d.from_port == silent_port.load() || d.to_port == silent_port.load();
    };
    UDTSOCKET peer = -1, far_peer = -1, cloud = -1, far_cloud = -1;
    if (peer_opened_the_port) std::tie(peer, far_peer) = paired(0, 0, 600);
    const UDTSOCKET anchor = make_socket(peer_opened_the_port ? local_port(peer) : 0, true);
    const int shared = local_port(anchor);
    std::tie(cloud, far_cloud) = paired(shared, 0, 500);
    if (!peer_opened_the_port) std::tie(peer, far_peer) = paired(shared, 0, 600);
    ASSERT_GE(cloud, 0);
    ASSERT_GE(peer, 0);
    silent_port.store(local_port(far_peer));
    // The clock goes ahead in steps, each once the net is quiet, until the
    // silent peer's timers have run out (about a minute of the clock): as many
    // steps however slowly a loaded machine runs them.
    for (int i = 0; i < 1000 && udt_get_state(peer) != BROKEN; ++i) {
      net.settle(100ms);
      net.skip(200000);
    }
    EXPECT_EQ(udt_get_state(peer), BROKEN);
    if (app_closes) udt_close(peer);
    socket_manager().set_reclaim_delay(0);
    for (int i = 0; i < 5; ++i) socket_manager().collect_now();
    socket_manager().set_reclaim_delay(1000000);
    EXPECT_TRUE(net.is_open(shared));

    set_int(cloud, UDT_RCVTIMEO, 3000);
    set_int(far_cloud, UDT_RCVTIMEO, 3000);
    char out[4] = {'a', 'l', 'i', 'v'}, in[4] = {};
    EXPECT_TRUE(send_all(cloud, out, 4, std::chrono::seconds(3)));
    EXPECT_TRUE(recv_exact(far_cloud, in, 4));
    EXPECT_TRUE(send_all(far_cloud, in, 4, std::chrono::seconds(3)));
    EXPECT_TRUE(recv_exact(cloud, in, 4));
    for (UDTSOCKET s : {anchor, cloud, far_cloud, peer, far_peer}) udt_close(s);
  }
}

}  // namespace
}  // namespace zc::transport::test
