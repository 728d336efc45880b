// Port probing on loopback: who probes, the probe sequence and its pace, and
// the hard side's sockets meeting the easy side's real pending handshake.
#include "peers/port_probe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/addrinfo.h"
#include "platform/udp_socket.h"
#include "transport/udt.h"

namespace zc::peers {
namespace {

PeerAddress entry(const char* ip, uint16_t port) {
  PeerAddress a{};
  std::memcpy(a.ip, ip, std::min(std::strlen(ip), sizeof a.ip));
  a.port = port;
  return a;
}

TEST(PortProbe, RoleFromThePeersList) {
  struct Case {
    const char* name;
    std::vector<PeerAddress> list;
    ProbeRole want;
  };
  const Case cases[] = {
      {"port kept",
       {entry("198.51.100.11", 40001), entry("10.0.1.2", 40001)},
       ProbeRole::kListener},
      {"port changed",
       {entry("198.51.100.11", 5123), entry("10.0.1.2", 40001)},
       ProbeRole::kProber},
      // A later entry (a router's mapping, say) does not count: the host's own come first.
      {"mapped entry last",
       {entry("198.51.100.11", 40001), entry("10.0.1.2", 40001), entry("198.51.100.11", 6000)},
       ProbeRole::kListener},
      {"only the seen address", {entry("198.51.100.11", 5123)}, ProbeRole::kNone},
      {"empty", {}, ProbeRole::kNone},
      {"loopback", {entry("127.0.0.1", 5123), entry("127.0.0.1", 40001)}, ProbeRole::kNone},
      {"private 10/8", {entry("10.9.0.1", 5123), entry("10.0.1.2", 40001)}, ProbeRole::kNone},
      {"private 172.16/12", {entry("172.31.2.3", 5123), entry("10.0.1.2", 1)}, ProbeRole::kNone},
      {"private 192.168/16", {entry("192.168.1.1", 5123), entry("10.0.1.2", 1)}, ProbeRole::kNone},
      {"shared 100.64/10", {entry("100.100.0.1", 5123), entry("10.0.1.2", 1)}, ProbeRole::kNone},
      {"just outside 100.64/10",
       {entry("100.128.0.1", 5123), entry("10.0.1.2", 1)},
       ProbeRole::kProber},
      {"just outside 172.16/12",
       {entry("172.32.0.1", 5123), entry("10.0.1.2", 1)},
       ProbeRole::kProber},
      {"link-local", {entry("169.254.1.1", 5123), entry("10.0.1.2", 1)}, ProbeRole::kNone},
      {"multicast", {entry("224.0.0.1", 5123), entry("10.0.1.2", 1)}, ProbeRole::kNone},
      {"not an address", {entry("host.example", 5123), entry("10.0.1.2", 1)}, ProbeRole::kNone},
      // All 16 bytes used, no terminator: never read past the field.
      {"unterminated", {entry("1111111111111111", 5123), entry("10.0.1.2", 1)}, ProbeRole::kNone},
  };
  for (const Case& c : cases) EXPECT_EQ(probe_role(c.list), c.want) << c.name;
}

TEST(PortProbe, ProbePortsAreDistinctInRangeAndStartAboveTheSeenPort) {
  struct Case {
    const char* name;
    uint16_t seen;
    uint16_t first;  // of the near ports (0: none)
  } const cases[] = {
      {"sequential NAT", 20001, 20002},
      {"wraps past the top", 65500, 65501},
      {"top port", 65535, kProbeLowPort},
      {"below the range", 80, kProbeLowPort},
      {"nothing seen", 0, 0},
  };
  for (const Case& c : cases) {
    std::mt19937 rng(7);
    const std::vector<uint16_t> ports = probe_ports(kProbePorts, c.seen, rng);
    ASSERT_EQ(ports.size(), kProbePorts) << c.name;
    EXPECT_EQ(std::set<uint16_t>(ports.begin(), ports.end()).size(), ports.size()) << c.name;
    for (uint16_t p : ports) ASSERT_GE(p, kProbeLowPort) << c.name;
    if (c.first == 0) continue;
    // The near ports in a row, counting up and wrapping within the range.
    uint16_t want = c.first;
    for (size_t i = 0; i < kProbeNearPorts; ++i) {
      ASSERT_EQ(ports[i], want) << c.name << " at " << i;
      want = want == 65535 ? kProbeLowPort : static_cast<uint16_t>(want + 1);
    }
  }
  // The rest is random: two seeds give two orders.
  std::mt19937 a(1), b(2);
  EXPECT_NE(probe_ports(kProbePorts, 0, a), probe_ports(kProbePorts, 0, b));
  // Asking for more than the range gives the whole range once.
  std::mt19937 rng(7);
  const std::vector<uint16_t> all = probe_ports(100000, 20001, rng);
  ASSERT_EQ(all.size(), 65536u - kProbeLowPort);
  EXPECT_EQ(std::set<uint16_t>(all.begin(), all.end()).size(), all.size());
}

TEST(PortProbe, ProbesArePacedAtTheRate) {
  struct Case {
    uint64_t since_us;
    size_t total, want;
  } const cases[] = {
      {0, kProbePorts, 1},
      {4'999, kProbePorts, 1},
      {5'000, kProbePorts, 2},
      {1'000'000, kProbePorts, 1 + kProbesPerSecond},
      {5'000'000, kProbePorts, 1 + 5 * kProbesPerSecond},
      {60'000'000, kProbePorts, kProbePorts},
      {60'000'000, 3, 3},
  };
  for (const Case& c : cases) EXPECT_EQ(probes_due(c.since_us, c.total), c.want) << c.since_us;
}

// A transport socket in a stepped paired rendezvous on loopback: the easy side.
struct EasySide {
  transport::UDTSOCKET sock = transport::kInvalidSocket;
  uint16_t port = 0;
  addrinfo* candidate = nullptr;
  EasySide(uint64_t peer_id, uint64_t own_id, uint16_t bind_port = 0) {
    sock = transport::udt_create_socket(AF_INET, SOCK_STREAM, 0);
    bool yes = true, no = false;
    transport::udt_setsockopt(sock, 0, transport::UDT_REUSEADDR, &yes, sizeof yes);
    transport::udt_setsockopt(sock, 0, transport::UDT_RENDEZVOUS, &yes, sizeof yes);
    transport::udt_setsockopt(sock, 0, transport::UDT_SNDSYN, &no, sizeof no);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(bind_port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(transport::udt_bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    int len = sizeof a;
    transport::udt_getsockname(sock, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // Its one candidate is a dead loopback port: only probes can meet anyone.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    getaddrinfo("127.0.0.1", "9", &hints, &candidate);
    const addrinfo* list[] = {candidate};
    EXPECT_EQ(transport::udt_rendezvous_start(sock, list, 1, static_cast<uint32_t>(peer_id),
                                              static_cast<uint32_t>(peer_id >> 32),
                                              static_cast<uint32_t>(own_id),
                                              static_cast<uint32_t>(own_id >> 32)),
              0);
  }
  ~EasySide() {
    transport::udt_close(sock);
    freeaddrinfo(candidate);
  }
  int probe(uint16_t to_port) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(to_port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return transport::udt_rendezvous_probe(sock, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
};

// Whether a UDP port of loopback is free (its socket was closed).
bool port_free(uint16_t port) {
  const platform::UdpSocket s = platform::udp_create(AF_INET);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  const bool ok = platform::udp_bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  platform::udp_close(s);
  return ok;
}

class PortProbeRig : public ::testing::Test {
 protected:
  void SetUp() override { transport::udt_startup(); }
  void TearDown() override { transport::udt_cleanup(); }
  static constexpr uint64_t kHard = 0x1111222233334444ull;
  static constexpr uint64_t kEasy = 0x5555666677778888ull;
};

// The hard side's ports: where its sockets' datagrams came from.
struct Sink {
  platform::UdpSocket s = platform::udp_create(AF_INET);
  uint16_t port = 0;
  Sink() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    platform::udp_bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    platform::udp_local_address(s, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Sink() { platform::udp_close(s); }
  // Every datagram waiting (bounded); the source ports and the last payload.
  std::vector<uint16_t> drain(std::vector<uint8_t>* last = nullptr) const {
    std::vector<uint16_t> from_ports;
    uint8_t buf[2048];
    for (int i = 0; i < 1000 && platform::udp_wait_readable(s, 200) == 1; ++i) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      platform::IoSlice slice{buf, sizeof buf};
      bool truncated = false;
      const long n =
          platform::udp_receive(s, reinterpret_cast<sockaddr*>(&from), &len, &slice, 1, &truncated);
      if (n < 0) break;
      from_ports.push_back(ntohs(from.sin_port));
      if (last) last->assign(buf, buf + n);
    }
    return from_ports;
  }
  void send(uint16_t to_port, const std::vector<uint8_t>& bytes) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(to_port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    platform::IoSlice slice{const_cast<uint8_t*>(bytes.data()), bytes.size()};
    platform::udp_send(s, reinterpret_cast<sockaddr*>(&to), sizeof to, &slice, 1);
  }
};

// The probe is the attempt's own paired handshake, and only the pair it names
// matches it; an attempt that does not exist sends nothing.
TEST_F(PortProbeRig, AProbeIsTheAttemptsPairedHandshake) {
  EasySide easy(kHard, kEasy);
  Sink hard;
  ASSERT_EQ(easy.probe(hard.port), 0);
  std::vector<uint8_t> probe;
  ASSERT_EQ(hard.drain(&probe), std::vector<uint16_t>{easy.port});
  EXPECT_TRUE(is_pair_probe(probe.data(), probe.size(), kHard, kEasy));
  EXPECT_FALSE(is_pair_probe(probe.data(), probe.size(), kEasy, kHard));
  EXPECT_FALSE(is_pair_probe(probe.data(), probe.size() - 1, kHard, kEasy));
  std::vector<uint8_t> other_type = probe;
  other_type[1] = 0;  // type 0: a plain handshake
  EXPECT_FALSE(is_pair_probe(other_type.data(), other_type.size(), kHard, kEasy));
  std::vector<uint8_t> data = probe;
  data[0] &= 0x7F;  // a data packet
  EXPECT_FALSE(is_pair_probe(data.data(), data.size(), kHard, kEasy));

  const transport::UDTSOCKET idle = transport::udt_create_socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(hard.port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(transport::udt_rendezvous_probe(idle, reinterpret_cast<sockaddr*>(&to), sizeof to), -1);
  transport::udt_close(idle);
  EXPECT_TRUE(hard.drain().empty());
}

// The real probe's bytes, as the easy side's attempt sends them.
std::vector<uint8_t> captured_probe(const EasySide& from) {
  Sink capture;
  std::vector<uint8_t> bytes;
  if (from.probe(capture.port) == 0) capture.drain(&bytes);
  return bytes;
}

// The hard side: nothing before its delay, then one datagram from each of its
// sockets to the easy side's address; only the easy side's probe, from that
// address, to one of those ports picks it (not junk, not another pair's
// handshake, not a copy from elsewhere), and then every socket is closed, so
// the picked port can be bound again for the rendezvous.
TEST_F(PortProbeRig, TheListenerKeepsOnlyThePortTheProbeReached) {
  EasySide easy(kHard, kEasy);
  EasySide stranger(0x9999ull, kEasy);
  const std::vector<uint8_t> real = captured_probe(easy);
  const std::vector<uint8_t> other_pair = captured_probe(stranger);
  ASSERT_FALSE(real.empty());
  ASSERT_FALSE(other_pair.empty());

  Sink easy_addr;  // the easy side's public address
  const std::vector<PeerAddress> peer = {entry("127.0.0.1", easy_addr.port), entry("10.0.0.2", 1)};
  CPortProbe listener(ProbeRole::kListener, peer, kEasy, kHard, 0);
  EXPECT_EQ(listener.step(transport::kInvalidSocket, kProbeListenDelayUs - 1), 0);
  EXPECT_TRUE(easy_addr.drain().empty());
  EXPECT_EQ(listener.step(transport::kInvalidSocket, kProbeListenDelayUs), 0);
  const std::vector<uint16_t> opened = easy_addr.drain();
  ASSERT_EQ(opened.size(), kProbeSockets);
  EXPECT_EQ(std::set<uint16_t>(opened.begin(), opened.end()).size(), kProbeSockets);

  easy_addr.send(opened[0], {1, 2, 3});
  easy_addr.send(opened[1], other_pair);
  {
    Sink elsewhere;
    elsewhere.send(opened[2], real);
  }
  EXPECT_EQ(listener.step(transport::kInvalidSocket, kProbeListenDelayUs + 1), 0);

  easy_addr.send(opened[7], real);
  EXPECT_EQ(listener.step(transport::kInvalidSocket, kProbeListenDelayUs + 2), opened[7]);
  for (uint16_t p : {opened[0], opened[7], opened[100], opened.back()})
    EXPECT_TRUE(port_free(p)) << p;
  EXPECT_EQ(listener.step(transport::kInvalidSocket, kProbeListenDelayUs + 3), 0);
}

// The hard side's opening datagrams reach the easy side's transport port when
// its NAT already lets them in: they must not disturb its pending attempt.
TEST_F(PortProbeRig, TheListenersDatagramsLeaveTheEasyAttemptAlone) {
  EasySide easy(kHard, kEasy);
  const std::vector<PeerAddress> peer = {entry("127.0.0.1", easy.port), entry("10.0.0.2", 1)};
  CPortProbe listener(ProbeRole::kListener, peer, kEasy, kHard, 0);
  EXPECT_EQ(listener.step(transport::kInvalidSocket, kProbeListenDelayUs), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(transport::udt_get_state(easy.sock), transport::CONNECTING);
  EXPECT_EQ(transport::udt_rendezvous_step(easy.sock), 0);
  EXPECT_FALSE(captured_probe(easy).empty());
}

TEST_F(PortProbeRig, TheListenerClosesItsSocketsAfterItsWindow) {
  Sink easy_view;
  const std::vector<PeerAddress> peer = {entry("127.0.0.1", easy_view.port), entry("10.0.0.2", 1)};
  CPortProbe listener(ProbeRole::kListener, peer, kEasy, kHard, 0);
  EXPECT_EQ(listener.step(transport::kInvalidSocket, kProbeListenDelayUs), 0);
  const std::vector<uint16_t> opened = easy_view.drain();
  ASSERT_EQ(opened.size(), kProbeSockets);
  EXPECT_FALSE(port_free(opened[3]));
  EXPECT_EQ(listener.step(transport::kInvalidSocket, kProbeListenDelayUs + kProbeListenUs + 1), 0);
  EXPECT_TRUE(port_free(opened[3]));
  // A probe after the window finds no socket.
  std::vector<uint8_t> junk(80, 0);
  easy_view.send(opened[3], junk);
  EXPECT_EQ(listener.step(transport::kInvalidSocket, kProbeListenDelayUs + kProbeListenUs + 2), 0);
}

// Many machines failing at once must not take every descriptor of the process.
TEST_F(PortProbeRig, ProbeSocketsAreBoundedInTheProcess) {
  Sink easy_view;
  const std::vector<PeerAddress> peer = {entry("127.0.0.1", easy_view.port), entry("10.0.0.2", 1)};
  std::vector<std::unique_ptr<CPortProbe>> listeners;
  for (size_t i = 0; i < kProbeSocketsInAll / kProbeSockets + 1; ++i) {
    listeners.push_back(std::make_unique<CPortProbe>(ProbeRole::kListener, peer, kEasy, kHard, 0));
    EXPECT_EQ(listeners.back()->step(transport::kInvalidSocket, kProbeListenDelayUs), 0);
    const size_t want = i < kProbeSocketsInAll / kProbeSockets ? kProbeSockets : 0;
    EXPECT_EQ(easy_view.drain().size(), want) << i;
  }
  EXPECT_EQ(CPortProbe::sockets_open(), kProbeSocketsInAll);
  listeners.front()->finish();
  EXPECT_EQ(CPortProbe::sockets_open(), kProbeSocketsInAll - kProbeSockets);
  listeners.clear();
  EXPECT_EQ(CPortProbe::sockets_open(), 0u);
}

}  // namespace
}  // namespace zc::peers
