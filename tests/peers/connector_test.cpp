// Connectors of two in-process hosts on their own loopback ports, over the
// real transport: the rendezvous, the hello and its answer, aborts and the
// candidate lists the cloud may send.
#include <cstdio>

#include "peer_fixture.h"
#include "transport/port_timer.h"

namespace zctest {
namespace {

using Clock = std::chrono::steady_clock;

// The port in this line tells which candidate won, since every test address is on 127.0.0.1.
std::string connected_line(int to_port) {
  return "to peer(127.0.0.1:" + std::to_string(to_port) + ") connected";
}

// Takes one snapshot, so both conditions are judged on the same copy of the record.
bool synced(const Side& side, uint64_t machine) {
  const MachineSnapshot r = side.record(machine);
  return r.state == 2 && r.connected;
}

using PeersConnector = PeersTest;

TEST_F(PeersConnector, TwoHostsRendezvousAndTheHelloAnswerMarksBothSynchronised) {
  // Declared before the sides and so destroyed after them: what they log while shutting down still
  // reaches the capture.
  LogCapture log;
  Side a(0x1000000A1), b(0x2000000B2);
  // The loops keep references to the tables and sessions, so they are declared later and have
  // joined their threads before either side goes away.
  ReceiveLoop loop_a(a.table, a.session), loop_b(b.table, b.session);
  const PeerAddress to_b[] = {b.address()}, to_a[] = {a.address()};
  const auto t0 = Clock::now();
  a.table.add_machine(b.id(), a.id(), "bee", to_b, 1);
  b.table.add_machine(a.id(), b.id(), "ay", to_a, 1);
  ASSERT_TRUE(eventually([&] { return synced(a, b.id()) && synced(b, a.id()); }, 5s));
  std::printf(
      "rendezvous to state 2 on both sides: %lld ms\n",
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count()));

  const MachineSnapshot ra = a.record(b.id());
  EXPECT_NE(ra.udt_socket, 0);
  EXPECT_EQ(a.table.socket_of(b.id()), ra.udt_socket);
  EXPECT_GT(ra.last_recv_time, 0u);
  EXPECT_EQ(ra.restart_count, 0u);
  {
    // The receive loops are still running, so the list is read under the session's mutex.
    std::lock_guard<std::mutex> hold(a.session.m);
    ASSERT_FALSE(a.session.synced.empty());
    EXPECT_EQ(a.session.synced.front(), std::make_pair(b.id(), ra.udt_socket));
  }
  // The 64-bit ids travel whole as pair words: both halves matter.
  EXPECT_EQ(LogCapture::with("machine(0x2000000b2) syn peer").size(), 1u);
  EXPECT_EQ(LogCapture::with("connect_rendezvous: machine<0x2000000b2> ...").size(), 1u);
  EXPECT_EQ(LogCapture::with("update_socket_nat update machine<0x2000000b2>.").size(), 1u);
  EXPECT_EQ(LogCapture::with(connected_line(b.anchor.port())).size(), 1u);
  // The hello loop ended with the answer: no further hellos go out.
  const int hellos = a.session.hellos.load();
  // Longer than the one second between hellos, so a hello loop that was still alive would raise
  // the count.
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(a.session.hellos.load(), hellos);
}

// The cloud may answer one query twice; the repeat comes while the first
// answer's attempt runs and before the peer's attempt begins. A second attempt
// with the same pair words on the same port would lose the peer's handshakes
// to the first one, which is cancelled and closed just after, and both sides
// would wait out the 30 s attempt deadline.
TEST_F(PeersConnector, RepeatedAnswerDuringTheAttemptLeavesItRunningAndBothSidesSynchronise) {
  LogCapture log;
  Side a(0x1000000A1), b(0x2000000B2);
  ReceiveLoop loop_a(a.table, a.session), loop_b(b.table, b.session);
  const PeerAddress to_b[] = {b.address()}, to_a[] = {a.address()};
  a.table.add_machine(b.id(), a.id(), "bee", to_b, 1);
  const std::string started = "connect 127.0.0.1:" + std::to_string(b.anchor.port());
  ASSERT_TRUE(eventually([&] { return !LogCapture::with(started).empty(); }, 5s));
  EXPECT_TRUE(a.table.add_machine(b.id(), a.id(), "bee", to_b, 1));
  b.table.add_machine(a.id(), b.id(), "ay", to_a, 1, Replace::kLimited);
  EXPECT_TRUE(eventually([&] { return synced(a, b.id()) && synced(b, a.id()); }, 20s))
      << "client state " << a.record(b.id()).state << ", server state " << b.record(a.id()).state;
  EXPECT_EQ(LogCapture::with("connect_rendezvous: machine<0x2000000b2> ...").size(), 1u);

  // A different list still replaces the record and starts a new attempt.
  const PeerAddress other[] = {peer("127.0.0.1", dead_port())};
  a.table.add_machine(b.id(), a.id(), "bee", other, 1);
  EXPECT_TRUE(eventually(
      [] { return LogCapture::with("connect_rendezvous: machine<0x2000000b2> ...").size() == 2u; },
      5s));
  EXPECT_FALSE(a.record(b.id()).connected);
}

// The far side aims at a dead address, so only this side's handshakes can
// meet; of its candidates only the last one answers.
TEST_F(PeersConnector, OnlyTheLastCandidateReachableIsTheOneNamedAndUsed) {
  LogCapture log;
  Side a(0xA1), b(0xB2);
  ReceiveLoop loop_a(a.table, a.session), loop_b(b.table, b.session);
  // The dead address comes first, so success depends on the connector going on to use the second
  // entry.
  const PeerAddress to_b[] = {peer("127.0.0.1", dead_port()), b.address()};
  const PeerAddress to_a[] = {peer("127.0.0.1", dead_port())};
  b.table.add_machine(a.id(), b.id(), "ay", to_a, 1);
  a.table.add_machine(b.id(), a.id(), "bee", to_b, 2);
  ASSERT_TRUE(eventually([&] { return synced(a, b.id()) && synced(b, a.id()); }, 5s));
  EXPECT_EQ(LogCapture::with(connected_line(b.anchor.port())).size(), 1u);
  EXPECT_EQ(LogCapture::with(connected_line(to_b[0].port)).size(), 0u);
}

// A peer's answer names a machine in its header; only its own record may take it.
TEST_F(PeersConnector, AnswerNamingAnotherMachineLeavesThatMachineAlone) {
  LogCapture log;
  Side a(0xA1), c(0xC3);
  // Only side a gets a receive loop. Nothing answers a's hellos on c's behalf, so a can become
  // synchronised with c only through the answers sent by hand below.
  ReceiveLoop loop_a(a.table, a.session);
  const PeerAddress nowhere[] = {peer("127.0.0.1", dead_port())};
  const PeerAddress to_c[] = {c.address()}, to_a[] = {a.address()};
  a.table.add_machine(0xB2, a.id(), "bee", nowhere, 1);
  a.table.add_machine(c.id(), a.id(), "sea", to_c, 1);
  c.table.add_machine(a.id(), c.id(), "ay", to_a, 1);
  // The test sends through c's own socket, so it has to wait until c's table hands one out.
  ASSERT_TRUE(eventually([&] { return c.table.socket_of(a.id()) != 0; }, 5s));
  const UDTSOCKET from_c = c.table.socket_of(a.id());

  // The header says 0xB2 but the message arrives on the connection to c. The receive loop then
  // calls syn_peer() with an id and a socket that belong to different records.
  auto forged = proto::build_header_only(proto::CLD_MSG_HEARTBEAT_RESP, {7, 0xB2});
  ASSERT_EQ(c.session.framer.send_packet(from_c, forged).status, proto::SendStatus::kSent);
  // Waiting for this line proves the message has been handled. Without it the state check could
  // pass simply because nothing had arrived yet.
  ASSERT_TRUE(eventually([] { return !LogCapture::with("syn_peer: machine(0xb2)").empty(); }, 3s));
  EXPECT_EQ(a.record(0xB2).state, 0u);

  // Same socket and message type, but with c's own id: now the id and the socket belong to one
  // record and the answer counts.
  auto genuine = proto::build_header_only(proto::CLD_MSG_HEARTBEAT_RESP, {7, c.id()});
  ASSERT_EQ(c.session.framer.send_packet(from_c, genuine).status, proto::SendStatus::kSent);
  EXPECT_TRUE(eventually([&] { return synced(a, c.id()); }, 3s));
  // The connector towards 0xB2 was not stopped by the forged answer.
  EXPECT_TRUE(LogCapture::with("abort connect").empty());
}

TEST_F(PeersConnector, LongCandidateListWithRepeatsAndTheOwnAddressStillConnectsPromptly) {
  LogCapture log;
  Side a(0xA1), b(0xB2);
  ReceiveLoop loop_a(a.table, a.session), loop_b(b.table, b.session);
  std::vector<PeerAddress> to_b;
  const int dead[] = {dead_port(), dead_port(), dead_port()};
  // Indexes 0, 10, 20 and 30 give the own address, 7, 14, 21 and 28 the unusable one, and the
  // other 23 share three dead ports. For example dead[1] lands at 1, 4, 13, 16, 19, 22 and 25,
  // seven times, yet is tried once.
  for (int i = 0; i < 31; ++i) {
    if (i % 10 == 0)
      to_b.push_back(a.address());  // the host's own address
    else if (i % 7 == 0)
      to_b.push_back(peer("not-an-ip", 1));
    else
      to_b.push_back(peer("127.0.0.1", dead[i % 3]));
  }
  to_b.push_back(b.address());
  ASSERT_EQ(to_b.size(), 32u);
  // Side b aims at a dead address, so the connection can come only from a reaching the last entry
  // of its list.
  const PeerAddress to_a[] = {peer("127.0.0.1", dead_port())};
  b.table.add_machine(a.id(), b.id(), "ay", to_a, 1);
  const auto t0 = Clock::now();
  a.table.add_machine(b.id(), a.id(), "bee", to_b.data(), static_cast<uint16_t>(to_b.size()));
  ASSERT_TRUE(eventually([&] { return synced(a, b.id()); }, 5s));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
  std::printf("32 candidates, good one last: state 2 after %lld ms\n",
              static_cast<long long>(took.count()));
  EXPECT_EQ(LogCapture::with(connected_line(b.anchor.port())).size(), 1u);
  // Each distinct entry is tried once; the unusable one is skipped alone.
  EXPECT_EQ(
      LogCapture::with("connect_rendezvous: connect 127.0.0.1:" + std::to_string(dead[1]) + " ")
          .size(),
      1u);
  // Four entries are unusable but identical, so a single lookup error shows that repeats are
  // dropped before the lookup.
  EXPECT_EQ(LogCapture::with("getaddrinfo error").size(), 1u);
}

TEST_F(PeersConnector, EmptyCandidateListEndsAtOnceInStateZero) {
  LogCapture log;
  Side a(0xA1);
  a.table.add_machine(0xB2, a.id(), "bee", nullptr, 0);
  // Gives a connector time to run, so the missing log line below means that no attempt was made
  // and not that it was still to come.
  std::this_thread::sleep_for(200ms);
  const MachineSnapshot r = a.record(0xB2);
  EXPECT_EQ(r.state, 0u);
  EXPECT_FALSE(r.connected);
  EXPECT_TRUE(LogCapture::with("connect_rendezvous:").empty());
}

TEST_F(PeersConnector, ErasingDuringTheRendezvousReturnsAtOnceAndTheAttemptEndsWithoutAResult) {
  LogCapture log;
  Side a(0xA1);
  const PeerAddress nowhere[] = {peer("127.0.0.1", dead_port()), peer("127.0.0.1", dead_port())};
  a.table.add_machine(0xB2, a.id(), "bee", nowhere, 2);
  ASSERT_TRUE(eventually([] { return !LogCapture::with("connect 127.0.0.1").empty(); }, 2s));
  std::this_thread::sleep_for(300ms);
  const auto t0 = Clock::now();
  a.table.erase_all();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
  std::printf("erase during the rendezvous returned after %lld ms\n",
              static_cast<long long>(took.count()));
  // The erase waits for no thread; the driver ends the attempt on its next pass.
  EXPECT_LT(took, 200ms);
  EXPECT_TRUE(eventually(
      [] { return LogCapture::with("connect_rendezvous: abort connect").size() == 1u; }, 1s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(LogCapture::with("connect_rendezvous: abort connect").size(), 1u);
  EXPECT_TRUE(LogCapture::with("update_socket_nat").empty());
  EXPECT_TRUE(LogCapture::with("all peers can't connect").empty());
}

// The transport's clock runs 60 times faster, so its 30 s rendezvous deadline
// passes in half a second.
uint64_t fast_clock_us() {
  using namespace std::chrono;
  // Fixed on the first call, so the fast clock starts level with the real one and then runs ahead.
  // After 500 ms of real time it reads base plus 30 s.
  static const uint64_t base =
      duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
  const uint64_t real = duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
  return base + (real - base) * 60;
}

TEST_F(PeersConnector, RendezvousNobodyAnswersEndsInStateOneWithoutSocketOrHello) {
  LogCapture log;
  Side a(0xA1);
  fast_clock_us();
  zc::platform::set_clock_source(&fast_clock_us);
  const PeerAddress nowhere[] = {peer("127.0.0.1", dead_port())};
  a.table.add_machine(0xB2, a.id(), "bee", nowhere, 1);
  const bool ended = eventually([&] { return a.record(0xB2).state == 1; }, 5s);
  zc::platform::set_clock_source(nullptr);
  ASSERT_TRUE(ended);
  const MachineSnapshot r = a.record(0xB2);
  EXPECT_FALSE(r.connected);
  EXPECT_EQ(r.udt_socket, 0);
  EXPECT_EQ(LogCapture::with("connect_rendezvous: all peers can't connect").size(), 1u);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(a.session.hellos.load(), 0);
  EXPECT_EQ(a.table.socket_of(0xB2), 0);
}

// Finalisation erases every record at once: the waits for the connectors overlap.
TEST_F(PeersConnector, ErasingManyConnectorsMidRendezvousTakesAboutOneAbort) {
  LogCapture log;
  constexpr int kMachines = 6;
  // Held by pointer so that the destruction of the whole side can be started and timed inside the
  // test.
  auto a = std::make_unique<Side>(0xA1);
  const PeerAddress nowhere[] = {peer("127.0.0.1", dead_port())};
  // Distinct ids, 0x100 to 0x105, keep six separate records; adding an id again would replace its
  // record.
  for (int i = 0; i < kMachines; ++i) a->table.add_machine(0x100 + i, a->id(), "m", nowhere, 1);
  ASSERT_TRUE(
      eventually([] { return LogCapture::with("connect 127.0.0.1").size() == kMachines; }, 2s));
  const auto t0 = Clock::now();
  a.reset();  // the table's destructor
  const auto took = Clock::now() - t0;
  std::printf(
      "%d connectors stopped in %lld ms\n", kMachines,
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  // Six aborts waited for in turn, at up to a second each, could take about six seconds. The limit
  // holds only if they run side by side.
  EXPECT_LT(took, 1500ms);
  EXPECT_EQ(LogCapture::with("connect_rendezvous: abort connect").size(), size_t{kMachines});
}

// The state seam marks chosen direct sockets broken while the transport keeps them.
class BrokenSockets {
 public:
  // The returned function keeps a pointer to this object, so the object must outlive the table
  // that uses it. The tests declare it before the Side for that reason.
  SocketStateQuery query() {
    return [this](UDTSOCKET s) {
      // The lock lets a test mark a socket while another thread asks for its state.
      std::lock_guard<std::mutex> hold(m_);
      return broken_.count(s) ? static_cast<int>(udt::BROKEN)
                              : static_cast<int>(udt::udt_get_state(s));
    };
  }
  void mark(UDTSOCKET s) {
    std::lock_guard<std::mutex> hold(m_);
    broken_.insert(s);
  }

 private:
  std::mutex m_;
  std::set<UDTSOCKET> broken_;
};

TEST_F(PeersConnector, BrokenSocketRestartsAtMostFiveTimesSinceThePeerLastAnsweredThenGoes) {
  LogCapture log;
  BrokenSockets broken;
  Side a(0xA1, broken.query()), b(0xB2);
  a.session.relay_ready = true;
  const PeerAddress to_b[] = {b.address()}, to_a[] = {a.address()};
  auto connected_anew = [&](UDTSOCKET old) {
    return eventually(
        [&] {
          const MachineSnapshot r = a.record(b.id());
          return r.connected && r.udt_socket != old;
        },
        5s);
  };
  a.table.add_machine(b.id(), a.id(), "bee", to_b, 1);
  b.table.add_machine(a.id(), b.id(), "ay", to_a, 1);
  ASSERT_TRUE(connected_anew(0));

  // One detection: the far side is gone too, then comes back with a new connector.
  auto break_and_restart = [&] {
    const UDTSOCKET old = a.record(b.id()).udt_socket;
    b.table.erase_all();
    broken.mark(old);
    std::vector<UDTSOCKET> live;
    a.table.collect_sockets(live);
    EXPECT_TRUE(live.empty());
    b.table.add_machine(a.id(), b.id(), "ay", to_a, 1);
    return old;
  };

  for (uint32_t i = 1; i <= 2; ++i) {
    ASSERT_TRUE(connected_anew(break_and_restart()));
    EXPECT_EQ(a.record(b.id()).restart_count, i);
  }
  // Each restart is told to the session (which has the cloud tell the peer):
  // the far side does not learn of it by itself.
  {
    std::lock_guard<std::mutex> hold(a.session.m);
    EXPECT_EQ(a.session.restarted, (std::vector<uint64_t>{b.id(), b.id()}));
  }
  {
    ReceiveLoop loop_a(a.table, a.session), loop_b(b.table, b.session);
    ASSERT_TRUE(eventually([&] { return synced(a, b.id()); }, 5s));
  }
  EXPECT_EQ(a.record(b.id()).restart_count, 0u);

  for (uint32_t i = 1; i <= kMaxConnectorRestarts; ++i) {
    ASSERT_TRUE(connected_anew(break_and_restart()));
    EXPECT_EQ(a.record(b.id()).restart_count, i);
  }
  // The sixth is refused: the record goes rather than stay listed with its
  // dead socket as synchronised for good.
  const size_t attempts = LogCapture::with("connect_rendezvous: machine<0xb2>").size();
  const UDTSOCKET last = break_and_restart();
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(a.table.contains(b.id()));
  EXPECT_EQ(a.table.socket_of(b.id()), 0);
  EXPECT_EQ(LogCapture::with("connect_rendezvous: machine<0xb2>").size(), attempts);
  EXPECT_FALSE(LogCapture::with("workrecv: socket(0x" +
                                [&] {
                                  char hex[16];
                                  std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(last));
                                  return std::string(hex);
                                }() +
                                ") machine(0xb2) maybe closed, STATUS=6.")
                   .empty());
}

TEST_F(PeersConnector, BrokenSocketWithoutAReadyRelayEntryErasesTheRecord) {
  BrokenSockets broken;
  Side a(0xA1, broken.query()), b(0xB2);
  const PeerAddress to_b[] = {b.address()}, to_a[] = {a.address()};
  a.table.add_machine(b.id(), a.id(), "bee", to_b, 1);
  b.table.add_machine(a.id(), b.id(), "ay", to_a, 1);
  ASSERT_TRUE(eventually([&] { return a.record(b.id()).connected; }, 5s));
  // Not answered: the hello goes out once a second.
  std::this_thread::sleep_for(1100ms);
  // One hello goes out on connecting and the next a second later, so 1100 ms must show at least
  // two.
  EXPECT_GE(a.session.hellos.load(), 2);
  const UDTSOCKET s = a.record(b.id()).udt_socket;
  broken.mark(s);
  std::vector<UDTSOCKET> live;
  // relay_ready is still false, so this detection removes the record instead of restarting its
  // connector.
  a.table.collect_sockets(live);
  EXPECT_TRUE(live.empty());
  EXPECT_FALSE(a.table.contains(b.id()));
  // The erase closed the direct socket.
  EXPECT_NE(udt::udt_get_state(s), udt::CONNECTED);
}

}  // namespace
}  // namespace zctest
