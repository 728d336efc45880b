// The connecting list: which socket a handshake belongs to, address adoption
// for the paired handshake, and the pacing of repeated handshakes.
#include "transport/connecting_list.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "fake_connection.h"
#include "log/debug_log.h"
#include "raw_udp.h"
#include "transport/peer_ip.h"
#include "transport/port_timer.h"

namespace zc::transport {
namespace {

using test::FakeConnection;
using test::hex;
using test::loopback;
using test::RawUdp;
using test::sa;

std::atomic<uint64_t> g_now{0};
uint64_t fake_now() { return g_now.load(); }

std::mutex g_log_mutex;
std::vector<std::string> g_log;
void collect(const char* line) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_log.emplace_back(line);
}

// Own machine id A = 0x0000000A0000000B, the remote's B = 0x0000000C0000000D.
// An entry carries (remote, own); a packet from the remote carries (own', remote')
// from its side, that is (B's view: w0,w1 = A; w2,w3 = B).
constexpr uint32_t kEntryPair[4] = {0xD, 0xC, 0xB, 0xA};

struct ConnectingList : ::testing::Test {
  void SetUp() override {
    g_now = 50'000'000;
    zc::platform::set_clock_source(&fake_now);
    g_log.clear();
    log::set_callback(&collect);
    log::set_mode(log::kModeCallback);
    sockaddr_in any = loopback();
    channel.open(sa(any));
  }
  void TearDown() override {
    zc::platform::set_clock_source(nullptr);
    log::set_mode(log::kModeOff);
    log::set_callback(nullptr);
  }

  // A paired rendezvous connection with its candidates still pending.
  void add_paired(FakeConnection& c, const sockaddr_in& first_candidate) {
    c.m_rendezvous = true;
    c.m_connecting = true;
    c.m_candidates_pending = true;
    c.set_peer(first_candidate);
    std::memcpy(c.m_request.m_pair, kEntryPair, sizeof(kEntryPair));
    list.insert(c.m_id, &c, AF_INET, sa(first_candidate), g_now + 30'000'000, kEntryPair);
  }

  // retrieve_r with the pair words a packet from the remote machine carries,
  // P and Q chosen by the caller (P = own id as the packet's w0,w1).
  CConnection* match(const sockaddr_in& from, int32_t& id, uint32_t p0 = 0xB, uint32_t p1 = 0xA,
                     uint32_t p2 = 0xD, uint32_t p3 = 0xC) {
    return list.retrieve_r(sa(from), id, p0, p1, p2, p3);
  }

  std::string peer_of(FakeConnection& c) {
    char ip[16];
    return std::string(format_ipv4(c.peer_addr(), ip)) + ":" +
           std::to_string(address_port(c.peer_addr()));
  }
  static std::string text(const sockaddr_in& a) {
    char ip[16];
    return std::string(format_ipv4(sa(a), ip)) + ":" + std::to_string(ntohs(a.sin_port));
  }

  CUdpChannel channel;
  CConnectingList list{&channel};
};

TEST_F(ConnectingList, FirstPairedHandshakeWhilePendingDecidesTheAddress) {
  FakeConnection c(77);
  const sockaddr_in cand1 = loopback(40001), cand2 = loopback(40002);
  sockaddr_in cand2_other_ip = loopback(40002);
  cand2_other_ip.sin_addr.s_addr = htonl(0x7F000005);
  add_paired(c, cand1);

  int32_t id = 0;
  ASSERT_EQ(match(cand2_other_ip, id), &c);
  EXPECT_EQ(id, 77);
  EXPECT_FALSE(c.m_candidates_pending);
  EXPECT_EQ(peer_of(c), "127.0.0.5:40002");
  uint32_t expected_ip[4];
  ip_to_words(sa(cand2_other_ip), expected_ip, AF_INET);
  EXPECT_EQ(c.m_request.m_peer_ip[0], expected_ip[0]);
  ASSERT_EQ(g_log.size(), 1u);
  EXPECT_NE(g_log[0].find("retrieve_r: ip=127.0.0.5:40002"), std::string::npos) << g_log[0];

  // The second candidate's copy, now against a settled entry: with id 0 ignored.
  id = 0;
  EXPECT_EQ(match(cand1, id), nullptr);
  EXPECT_EQ(peer_of(c), "127.0.0.5:40002");
  EXPECT_EQ(g_log.size(), 1u);

  // The entry now aims at the adopted address: a plain handshake from there finds it.
  id = 0;
  EXPECT_EQ(list.retrieve(sa(cand2_other_ip), id), &c);
  (void)cand2;
}

TEST_F(ConnectingList, LaterPairedHandshakeMovesTheAddressOnlyWhenPIsLarger) {
  struct Case {
    const char* name;
    uint32_t p0, p1, p2, p3;  // packet's words; P = p1:p0, Q = p3:p2
    bool moves;
  } cases[] = {
      {"P > Q", 0x1, 0x9, 0x2, 0x3, true},
      {"P < Q", 0x1, 0x3, 0x2, 0x9, false},
      {"P = Q", 0x5, 0x5, 0x5, 0x5, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FakeConnection c(88);
    const uint32_t pair[4] = {k.p2, k.p3, k.p0, k.p1};
    const sockaddr_in first = loopback(41001), later = loopback(41002);
    c.m_rendezvous = true;
    c.set_peer(first);
    std::memcpy(c.m_request.m_pair, pair, sizeof(pair));
    c.m_candidates_pending = true;
    list.insert(88, &c, AF_INET, sa(first), g_now + 1'000'000, pair);
    int32_t id = 0;
    ASSERT_EQ(list.retrieve_r(sa(first), id, k.p0, k.p1, k.p2, k.p3), &c);

    id = 88;
    g_log.clear();
    ASSERT_EQ(list.retrieve_r(sa(later), id, k.p0, k.p1, k.p2, k.p3), &c);
    EXPECT_EQ(peer_of(c), text(k.moves ? later : first));
    EXPECT_EQ(g_log.size(), k.moves ? 1u : 0u);
    // Either way the request now names the packet's source as the peer address.
    uint32_t later_ip[4];
    ip_to_words(sa(later), later_ip, AF_INET);
    EXPECT_EQ(c.m_request.m_peer_ip[0], later_ip[0]);
    // The entry follows only when the address moved.
    int32_t any = 0;
    EXPECT_EQ(list.retrieve(sa(later), any) == &c, k.moves);
    list.remove(88);
  }
}

// Both first packets crossed in one NAT: the peer's first one came from a port
// of the NAT's clash handling (named nowhere), the rest come from its named
// port. The side with the smaller identifier (P < Q here) still moves there,
// but only from an unnamed source to a named one.
TEST_F(ConnectingList, SettledAtAnUnnamedSourceMovesToANamedOneOnEitherSide) {
  const sockaddr_in named1 = loopback(45001), named2 = loopback(45002);
  const sockaddr_in clash = loopback(55753), other = loopback(55754);
  struct Case {
    const char* name;
    sockaddr_in first, later;
    bool moves;
  } cases[] = {
      {"unnamed, then named", clash, named2, true},
      {"unnamed, then unnamed", clash, other, false},
      {"named, then named", named1, named2, false},
      {"named, then unnamed", named1, clash, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FakeConnection c(90);
    // P = 0x3:0x1 < Q = 0x9:0x2: this side keeps its first choice by the identifier rule.
    const uint32_t p0 = 0x1, p1 = 0x3, p2 = 0x2, p3 = 0x9;
    const uint32_t pair[4] = {p2, p3, p0, p1};
    c.m_rendezvous = true;
    c.set_peer(named1);
    std::memcpy(c.m_request.m_pair, pair, sizeof(pair));
    c.m_candidates_pending = true;
    const sockaddr* cands[] = {sa(named1), sa(named2)};
    list.insert(90, &c, AF_INET, sa(named1), g_now + 1'000'000, pair, cands, 2);
    int32_t id = 0;
    ASSERT_EQ(list.retrieve_r(sa(k.first), id, p0, p1, p2, p3), &c);
    ASSERT_EQ(peer_of(c), text(k.first));

    // A handshake that does not know this socket's id yet moves nothing.
    id = 0;
    EXPECT_EQ(list.retrieve_r(sa(k.later), id, p0, p1, p2, p3), nullptr);
    EXPECT_EQ(peer_of(c), text(k.first));

    id = 90;
    g_log.clear();
    ASSERT_EQ(list.retrieve_r(sa(k.later), id, p0, p1, p2, p3), &c);
    EXPECT_EQ(peer_of(c), text(k.moves ? k.later : k.first));
    EXPECT_EQ(g_log.size(), k.moves ? 1u : 0u);
    int32_t any = 0;
    EXPECT_EQ(list.retrieve(sa(k.later), any) == &c, k.moves);
    list.remove(90);
  }
}

TEST_F(ConnectingList, PairWordsThatDoNotMirrorTheEntryMatchNothing) {
  FakeConnection c(5);
  const sockaddr_in peer = loopback(42000);
  add_paired(c, peer);
  int32_t id = 0;
  // The entry's own order, not mirrored, and one word off.
  EXPECT_EQ(match(peer, id, 0xD, 0xC, 0xB, 0xA), nullptr);
  EXPECT_EQ(match(peer, id, 0xB, 0xA, 0xD, 0xD), nullptr);
  id = 6;  // a different socket id
  EXPECT_EQ(match(peer, id), nullptr);
  EXPECT_TRUE(c.m_candidates_pending);
  EXPECT_TRUE(g_log.empty());
}

TEST_F(ConnectingList, PlainHandshakesAreFoundBySourceAddressAndId) {
  FakeConnection a(10), b(11);
  const sockaddr_in pa = loopback(43001), pb = loopback(43002);
  list.insert(10, &a, AF_INET, sa(pa), g_now + 1, nullptr);
  list.insert(11, &b, AF_INET, sa(pb), g_now + 1, nullptr);
  int32_t id = 0;
  EXPECT_EQ(list.retrieve(sa(pb), id), &b);
  EXPECT_EQ(id, 11);
  id = 10;
  EXPECT_EQ(list.retrieve(sa(pb), id), nullptr);  // right address, other id
  id = 0;
  EXPECT_EQ(list.retrieve(sa(loopback(43003)), id), nullptr);
}

TEST_F(ConnectingList, RemoveTakesEveryEntryOfARendezvousSocketOnly) {
  FakeConnection r(20), plain(21);
  r.m_rendezvous = true;
  const sockaddr_in x = loopback(44001), y = loopback(44002);
  list.insert(20, &r, AF_INET, sa(x), 1, nullptr);
  list.insert(21, &plain, AF_INET, sa(x), 1, nullptr);
  list.insert(20, &r, AF_INET, sa(y), 1, nullptr);
  list.insert(21, &plain, AF_INET, sa(y), 1, nullptr);
  list.remove(20);
  EXPECT_EQ(list.size(), 2u);
  list.remove(21);
  EXPECT_EQ(list.size(), 1u);
}

struct Resend : ConnectingList {
  // A settled connection whose handshakes go to `peer`.
  void add_settled(FakeConnection& c, bool paired, uint64_t ttl = 1'000'000) {
    c.m_rendezvous = true;
    c.m_connecting = true;
    c.m_request.m_version = 4;
    c.m_request.m_req_type = -1;
    c.m_request.m_socket_id = c.m_id;
    c.m_peer_record.m_socket_id = 0x1234;
    if (paired) std::memcpy(c.m_request.m_pair, kEntryPair, sizeof(kEntryPair));
    list.insert(c.m_id, &c, AF_INET, sa(peer.addr()), g_now + ttl, paired ? kEntryPair : nullptr);
  }
  bool nothing_sent() { return peer.receive(0).empty(); }

  RawUdp peer;
};

TEST_F(Resend, SettledEntriesRepeatEvery100msAndAtOnceAfterAResponse) {
  FakeConnection c(30);
  add_settled(c, true);
  list.resend_handshakes();  // last-request time 0: at once
  std::vector<uint8_t> first = peer.receive();
  ASSERT_EQ(first.size(), 16u + 64u);
  EXPECT_EQ(hex({first.begin(), first.begin() + 16}), "80090000 00000000 00000000 00001234");
  EXPECT_EQ(hex({first.begin() + 16 + 20, first.begin() + 16 + 28}), "ffffffff 0000001e");
  EXPECT_EQ(c.m_last_request_time, g_now);

  g_now += 100'000;
  list.resend_handshakes();
  EXPECT_TRUE(nothing_sent());
  g_now += 1;
  list.resend_handshakes();
  EXPECT_EQ(peer.receive().size(), 80u);

  g_now += 10;
  c.m_last_request_time = 0;  // a response just arrived
  list.resend_handshakes();
  EXPECT_EQ(peer.receive().size(), 80u);
}

TEST_F(Resend, UnpairedRequestTravelsInThe48ByteForm) {
  FakeConnection c(31);
  add_settled(c, false);
  c.m_rendezvous = false;  // a regular connect: destination id 0
  list.resend_handshakes();
  std::vector<uint8_t> got = peer.receive();
  ASSERT_EQ(got.size(), 16u + 48u);
  EXPECT_EQ(hex({got.begin(), got.begin() + 16}), "80000000 00000000 00000000 00000000");
}

TEST_F(Resend, PendingCandidatesAndPassedDeadlinesSendNothing) {
  FakeConnection pending(40), late(41);
  add_settled(pending, true, 30'000'000);
  pending.m_candidates_pending = true;  // its connecting thread sends to every candidate itself
  add_settled(late, true, 1'000'000);
  g_now += 1'000'000;  // late's deadline is now
  list.resend_handshakes();
  EXPECT_TRUE(nothing_sent());
  EXPECT_FALSE(late.m_connecting);
  EXPECT_TRUE(pending.m_connecting);
  EXPECT_EQ(list.size(), 2u);  // kept until the socket is closed
  g_now += 1'000'000;
  list.resend_handshakes();
  EXPECT_TRUE(nothing_sent());
  int32_t id = 41;
  EXPECT_EQ(list.retrieve(sa(peer.addr()), id), &late);
}

}  // namespace
}  // namespace zc::transport
