// Our transport against the reference library's peer, and two of our own
// processes meeting in the paired rendezvous. Multi-process: label e2e.
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "relayed_pair.h"
#include "support/child_process.h"
#include "tools/common/zstream.h"
#include "transport/core.h"
#include "transport/socket_manager.h"
#include "udt_fixture.h"

namespace zctest {

using namespace zc::testing;
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Moves seeded test streams between child processes and sockets opened in this process, then
// compares byte counts and CRC-32C values with ones computed here. A listening child is started
// first and its port is read before anyone connects to it; a child's results come back as
// key=value text on one output line. Tests that call the udt_* functions themselves do so between
// udt_startup and udt_cleanup, while tests that only drive children need neither. The rendezvous
// tests pick ports up front, because each side must know the other's port before it starts.
constexpr const char* kPeer = UDT_PEER_PATH;
constexpr const char* kZudt = ZUDT_PATH;
constexpr uint64_t k256MiB = 256ull << 20;

// Builds the expected checksum in 1 MiB pieces, so even the 256 MiB stream is never held whole.
// The generator keeps its position between fills, and the last piece is cut to what is left: 10000
// bytes make one 10000-byte piece. The comparisons hold only if the sending side generates from
// the same seed.
uint32_t stream_crc(uint64_t bytes, uint64_t seed = 1) {
  zc::tools::StreamGenerator gen(seed);
  zc::tools::Crc32c crc;
  std::vector<char> buf(1 << 20);
  for (uint64_t left = bytes; left;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
    gen.fill(buf.data(), n);
    crc.update(buf.data(), n);
    left -= n;
  }
  return crc.value();
}

// Pads to eight lower-case digits, since checksums are compared as text with what the children
// print: 0x1a2b becomes "00001a2b". The ninth byte of the buffer holds the terminator.
std::string hex(uint32_t v) {
  char b[9];
  snprintf(b, sizeof b, "%08x", v);
  return b;
}

// A missing line is recorded as a failure but still yields an empty map. Callers then read empty
// strings for their keys, so their text comparisons fail instead of dereferencing nothing.
std::map<std::string, std::string> result_of(ChildProcess& p, seconds limit) {
  auto line = p.read_line(limit);
  EXPECT_TRUE(line.has_value());
  return line ? parse_keys(*line) : std::map<std::string, std::string>{};
}

// With the default controller and with the protocol's own.
TEST(Interop, OurSendIntoLibudtSink) {
  for (const char* cc : {"rate", "udt"}) {
    SCOPED_TRACE(cc);
    ChildProcess sink({kPeer, "sink", "--once"});
    const int port = ready_port(sink, milliseconds(5000));
    ASSERT_GT(port, 0);
    ChildProcess zudt({kZudt, "send", "127.0.0.1", std::to_string(port), "--bytes",
                       std::to_string(k256MiB), "--cc", cc});
    auto ours = result_of(zudt, seconds(240));
    auto theirs = result_of(sink, seconds(30));
    const std::string want = hex(stream_crc(k256MiB));
    EXPECT_EQ(ours["bytes"], std::to_string(k256MiB));
    EXPECT_EQ(ours["crc32c"], want);
    EXPECT_EQ(theirs["bytes"], std::to_string(k256MiB));
    EXPECT_EQ(theirs["crc32c"], want);
    EXPECT_EQ(zudt.wait_exit(milliseconds(5000)), 0);
  }
}

TEST(Interop, OurRecvFromLibudtServer) {
  ChildProcess serve({kPeer, "serve", "--bytes", std::to_string(k256MiB), "--once"});
  const int port = ready_port(serve, milliseconds(5000));
  ASSERT_GT(port, 0);
  // The received bytes are discarded, so this direction is judged by the count and checksum the
  // child prints.
  ChildProcess zudt({kZudt, "recv", "127.0.0.1", std::to_string(port), "--out", "/dev/null"});
  auto ours = result_of(zudt, seconds(240));
  auto theirs = result_of(serve, seconds(30));
  const std::string want = hex(stream_crc(k256MiB));
  EXPECT_EQ(ours["bytes"], std::to_string(k256MiB));
  EXPECT_EQ(ours["crc32c"], want);
  EXPECT_EQ(theirs["crc32c"], want);
}

// The reference server sends as soon as it has accepted, before our side has
// processed its answer: those first packets must not be lost (a burst below
// the initial window on loopback loses nothing otherwise).
TEST(Interop, FirstPacketsFromLibudtServerAreKept) {
  udt_startup();
  constexpr int kBytes = 10000;
  ChildProcess serve({kPeer, "serve", "--bytes", std::to_string(kBytes), "--once"});
  const int port = ready_port(serve, milliseconds(5000));
  ASSERT_GT(port, 0);
  UDTSOCKET s = make_socket(0);
  // Before connecting: the peer may have sent everything and shut down by the
  // time connect returns, and a shut-down socket takes no more options.
  set_int(s, UDT_RCVTIMEO, 5000);
  ASSERT_EQ(connect_to(s, port), 0) << udt_last_error().message();
  std::vector<char> in(kBytes);
  ASSERT_TRUE(recv_exact(s, in.data(), in.size()));
  zc::tools::Crc32c crc;
  crc.update(in.data(), in.size());
  EXPECT_EQ(hex(crc.value()), hex(stream_crc(kBytes)));
  EXPECT_EQ(socket_manager().lookup(s)->m_recv_loss_total.load(), 0);
  udt_close(s);
  udt_cleanup();
}

// A reference peer left at its default MSS of 1500: the connection runs at
// our 1000 (the smaller of the two), so no datagram outgrows the 956-byte
// receive units of our port, in either direction.
TEST(Interop, LibudtPeerAtMss1500) {
  udt_startup();
  constexpr uint64_t kBytes = 8 << 20;
  const std::string want = hex(stream_crc(kBytes));
  {
    ChildProcess sink({kPeer, "sink", "--mss", "1500", "--once"});
    const int port = ready_port(sink, milliseconds(5000));
    ASSERT_GT(port, 0);
    UDTSOCKET s = make_socket(0);
    ASSERT_EQ(connect_to(s, port), 0) << udt_last_error().message();
    EXPECT_EQ(socket_manager().lookup(s)->m_payload_size.load(), 956);
    zc::tools::StreamGenerator gen(1);
    std::vector<char> buf(kBytes);
    gen.fill(buf.data(), buf.size());
    ASSERT_TRUE(send_all(s, buf.data(), buf.size()));
    for (int i = 0; i < 2000 && udt_unacked_bytes(s) > 0; ++i)
      std::this_thread::sleep_for(milliseconds(5));
    EXPECT_EQ(udt_unacked_bytes(s), 0);
    udt_close(s);
    auto theirs = result_of(sink, seconds(30));
    EXPECT_EQ(theirs["bytes"], std::to_string(kBytes));
    EXPECT_EQ(theirs["crc32c"], want);
  }
  {
    ChildProcess serve(
        {kPeer, "serve", "--bytes", std::to_string(kBytes), "--mss", "1500", "--once"});
    const int port = ready_port(serve, milliseconds(5000));
    ASSERT_GT(port, 0);
    UDTSOCKET s = make_socket(0);
    set_int(s, UDT_RCVTIMEO, 10000);  // before connecting, as above
    ASSERT_EQ(connect_to(s, port), 0) << udt_last_error().message();
    EXPECT_EQ(socket_manager().lookup(s)->m_payload_size.load(), 956);
    std::vector<char> in(kBytes);
    ASSERT_TRUE(recv_exact(s, in.data(), in.size()));
    zc::tools::Crc32c crc;
    crc.update(in.data(), in.size());
    EXPECT_EQ(hex(crc.value()), want);
    udt_close(s);
  }
  udt_cleanup();
}

TEST(Interop, EchoPingPongWithLibudt) {
  ChildProcess echo({kPeer, "echo", "--once"});
  const int port = ready_port(echo, milliseconds(5000));
  ASSERT_GT(port, 0);
  ChildProcess zudt(
      {kZudt, "echo-client", "127.0.0.1", std::to_string(port), "200", "--size", "4"});
  auto r = result_of(zudt, seconds(60));
  EXPECT_EQ(r["count"], "200");
  // The median is only required to be positive, so the result does not depend on how fast the
  // machine is.
  EXPECT_GT(std::stoi(r["median_us"]), 0);
  EXPECT_EQ(zudt.wait_exit(milliseconds(5000)), 0);
}

// A thousand of our sockets on one local port, each connected to the
// reference echo listener: each must get a peer socket of its own there (two
// that start at the same sequence number were taken for one connection, and
// the second one's round trip waited ~70 s on timers), and every round trip is
// prompt.
TEST(Interop, ThousandConnectionsFromOnePortEachGetTheirOwnLibudtPeer) {
  udt_startup();
  ChildProcess echo({kPeer, "echo"});
  const int port = ready_port(echo, milliseconds(5000));
  ASSERT_GT(port, 0);
  constexpr int kCount = 1000;
  std::vector<UDTSOCKET> socks{make_socket(0)};
  const int shared = local_port(socks[0]);
  while (socks.size() < kCount) socks.push_back(make_socket(shared));
  std::set<int32_t> peers;
  for (UDTSOCKET s : socks) {
    ASSERT_EQ(connect_to(s, port), 0) << udt_last_error().message();
    set_int(s, UDT_RCVTIMEO, 5000);
    peers.insert(socket_manager().lookup(s)->m_peer_id);
  }
  EXPECT_EQ(peers.size(), socks.size()) << "sockets sharing one peer socket";
  double worst = 0;
  for (size_t i = 0; i < socks.size(); ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    char out[4] = {'p', 'i', 'n', 'g'}, in[4] = {};
    ASSERT_TRUE(send_all(socks[i], out, 4));
    ASSERT_TRUE(recv_exact(socks[i], in, 4)) << "connection " << i << " got no echo";
    worst = std::max(worst,
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  EXPECT_LT(worst, 2.0) << "slowest round trip in seconds";
  for (UDTSOCKET s : socks) udt_close(s);
  udt_cleanup();
}

// Each side gets three candidates of which only the second is the other side.
TEST(Rendezvous, PairedBetweenTwoProcessesPicksTheReachableCandidate) {
  // Nothing in this test is started on dead1 or dead2. The live port sits between them in the
  // list, so taking simply the first or the last candidate would fail.
  const int pa = free_udp_port(), pb = free_udp_port(), dead1 = free_udp_port(),
            dead2 = free_udp_port();
  auto peers = [&](int target) {
    return "127.0.0.1:" + std::to_string(dead1) + ",127.0.0.1:" + std::to_string(target) +
           ",127.0.0.1:" + std::to_string(dead2);
  };
  const uint64_t bytes = 64 << 20;
  // The two halves of the pair are swapped between the processes, 11,0,22,0 here and 22,0,11,0
  // below. A handshake is matched by mirrored words, so giving both sides the same order would
  // match nothing.
  ChildProcess a({kZudt, "rendezvous", "--local-port", std::to_string(pa), "--peers", peers(pb),
                  "--pair", "11,0,22,0", "--send-bytes", std::to_string(bytes)});
  ChildProcess b({kZudt, "rendezvous", "--local-port", std::to_string(pb), "--peers", peers(pa),
                  "--pair", "22,0,11,0", "--recv"});
  auto ra = result_of(a, seconds(60));
  auto rb = result_of(b, seconds(60));
  // Checks that each side settled on the live address.
  EXPECT_EQ(ra["peer"], "127.0.0.1:" + std::to_string(pb));
  EXPECT_EQ(rb["peer"], "127.0.0.1:" + std::to_string(pa));
  EXPECT_EQ(rb["bytes"], std::to_string(bytes));
  EXPECT_EQ(rb["crc32c"], ra["crc32c"]);
  // Agreement between the two children is not enough, since both could be wrong alike; this
  // compares with a checksum computed here.
  EXPECT_EQ(rb["crc32c"], hex(stream_crc(bytes)));
}

// --in and --out: two zudt move a real file, and --help answers with the usage.
TEST(Rendezvous, TwoZudtMoveAFileBetweenThem) {
  ChildProcess help({kZudt, "--help"});
  auto usage = help.read_line(seconds(10));
  ASSERT_TRUE(usage.has_value());
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test.
  EXPECT_EQ(usage->rfind("usage:", 0), 0u);
  EXPECT_EQ(help.wait_exit(milliseconds(5000)), 0);

  // mkdtemp overwrites the X's in place, so this has to be a writable array; afterwards it holds
  // the real directory name.
  char dir[] = "/tmp/zudt-file-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string in = std::string(dir) + "/in", out = std::string(dir) + "/out";
  // 3158073 bytes: 3303 full packets of 956 and one of 405.
  std::vector<char> bytes((3u << 20) + 12345);  // not a whole number of chunks or packets
  zc::tools::StreamGenerator(7).fill(bytes.data(), bytes.size());
  {
    // The enclosing block closes the stream, so the whole file is on disk before the child opens
    // it.
    std::ofstream f(in, std::ios::binary);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  const int pa = free_udp_port(), pb = free_udp_port();
  ChildProcess a({kZudt, "rendezvous", "--local-port", std::to_string(pa), "--peers",
                  "127.0.0.1:" + std::to_string(pb), "--pair", "31,0,32,0", "--in", in});
  ChildProcess b({kZudt, "rendezvous", "--local-port", std::to_string(pb), "--peers",
                  "127.0.0.1:" + std::to_string(pa), "--pair", "32,0,31,0", "--out", out});
  auto ra = result_of(a, seconds(60));
  auto rb = result_of(b, seconds(60));
  EXPECT_EQ(ra["bytes"], std::to_string(bytes.size()));
  EXPECT_EQ(rb["complete"], "1");
  // The output file is read only after the child has exited, when nothing more can be written to
  // it.
  EXPECT_EQ(b.wait_exit(milliseconds(5000)), 0);
  std::ifstream f(out, std::ios::binary);
  const std::vector<char> got((std::istreambuf_iterator<char>(f)),
                              std::istreambuf_iterator<char>());
  EXPECT_TRUE(got == bytes) << "received " << got.size() << " of " << bytes.size() << " bytes";
  // rmdir removes only an empty directory, so both files have to go first.
  std::remove(in.c_str());
  std::remove(out.c_str());
  rmdir(dir);
}

// The cloud socket and a peer socket share one local port and move data at once.
TEST(Rendezvous, SharedPortCarriesRegularAndRendezvousTraffic) {
  udt_startup();
  ChildProcess sink({kPeer, "sink", "--once"});
  const int sink_port = ready_port(sink, milliseconds(5000));
  ASSERT_GT(sink_port, 0);
  UDTSOCKET cloud = make_socket(0, false, true);
  const int shared = local_port(cloud);
  ASSERT_EQ(connect_to(cloud, sink_port), 0) << udt_last_error().message();

  const int other = free_udp_port();
  const uint64_t bytes = 32 << 20;
  ChildProcess peer({kZudt, "rendezvous", "--local-port", std::to_string(other), "--peers",
                     "127.0.0.1:" + std::to_string(shared), "--pair", "5,0,6,0", "--send-bytes",
                     std::to_string(bytes)});
  UDTSOCKET direct = make_socket(shared, true);
  addrinfo hints{}, *cand = nullptr;
  hints.ai_family = AF_INET;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  ASSERT_EQ(getaddrinfo("127.0.0.1", std::to_string(other).c_str(), &hints, &cand), 0);
  const addrinfo* list[] = {cand};
  std::atomic<uint8_t> abort{0};
  ASSERT_EQ(udt_connect_rendezvous(direct, list, 1, 6, 0, 5, 0, &abort), 0);
  freeaddrinfo(cand);
  ASSERT_EQ(udt_get_state(direct), CONNECTED);

  std::thread upload([&] {
    zc::tools::StreamGenerator gen(1);
    std::vector<char> buf(1 << 20);
    for (int i = 0; i < 32; ++i) {
      gen.fill(buf.data(), buf.size());
      ASSERT_TRUE(send_all(cloud, buf.data(), buf.size()));
    }
    const auto end = std::chrono::steady_clock::now() + seconds(60);
    while (udt_unacked_bytes(cloud) > 0 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(milliseconds(5));
    EXPECT_EQ(udt_unacked_bytes(cloud), 0) << "the upload's tail was never acknowledged";
    udt_close(cloud);
  });
  set_int(direct, UDT_RCVTIMEO, 20000);
  std::vector<char> buf(1 << 20);
  zc::tools::Crc32c crc;
  uint64_t got = 0;
  const auto end = std::chrono::steady_clock::now() + seconds(120);
  while (got < bytes && std::chrono::steady_clock::now() < end) {
    const int n = udt_recv(direct, buf.data(), static_cast<int>(buf.size()), 0);
    if (n <= 0) break;
    crc.update(buf.data(), static_cast<size_t>(n));
    got += static_cast<uint64_t>(n);
  }
  upload.join();
  EXPECT_EQ(got, bytes);
  EXPECT_EQ(hex(crc.value()), hex(stream_crc(bytes)));
  auto theirs = result_of(sink, seconds(30));
  EXPECT_EQ(theirs["bytes"], std::to_string(32u << 20));
  EXPECT_EQ(theirs["crc32c"], hex(stream_crc(32u << 20)));
  udt_close(direct);
  udt_cleanup();
}

// zudt's receiving end tells a stream the peer shut down from one that was
// cut: our in-process sender reaches `zudt rendezvous --recv` through a relay,
// and either closes, or the relay cuts the stream at once with a malformed
// loss report to zudt (a break, like a sender killed mid-stream, without the
// 70 s of silence).
struct StreamEndCase {
  const char* name;
  // Further arguments for the receiving zudt, appended after the common ones.
  std::vector<std::string> extra;
  // True leaves our socket open and injects the malformed report; false closes the socket
  // normally.
  bool cut;
  const char* complete;
  int exit_code;
};

TEST(Zudt, ReceiverReportsWhetherTheStreamWasComplete) {
  constexpr uint64_t kBytes = 1 << 20;
  // Every case sends 1 MiB. Expecting 2 MiB therefore leaves the receiver 1048576 bytes short when
  // the cut comes.
  const StreamEndCase cases[] = {
      {"peer shut down", {}, false, "1", 0},
      {"stream cut", {}, true, "0", 1},
      {"expected count arrived", {"--expect-bytes", std::to_string(kBytes)}, false, "1", 0},
      {"cut before the expected count",
       {"--expect-bytes", std::to_string(2 * kBytes)},
       true,
       "0",
       1},
  };
  udt_startup();
  for (const StreamEndCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int a_port = free_udp_port(), b_port = free_udp_port();
    // Each side is given the relay's port as its only candidate, so all their traffic passes
    // through it and a packet can be slipped in.
    UdpRelay relay(a_port, b_port);
    std::vector<std::string> args = {kZudt,          "rendezvous",
                                     "--local-port", std::to_string(b_port),
                                     "--peers",      "127.0.0.1:" + std::to_string(relay.port_b()),
                                     "--pair",       "22,0,11,0",
                                     "--recv"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    ChildProcess b(args);
    UDTSOCKET a = make_socket(a_port, true);
    addrinfo hints{}, *cand = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    ASSERT_EQ(getaddrinfo("127.0.0.1", std::to_string(relay.port_a()).c_str(), &hints, &cand), 0);
    std::atomic<uint8_t> abort{0};
    const addrinfo* cands[1] = {cand};
    ASSERT_EQ(udt_connect_rendezvous(a, cands, 1, 11, 0, 22, 0, &abort), 0)
        << udt_last_error().message();
    freeaddrinfo(cand);
    std::vector<char> data(kBytes, 'd');
    ASSERT_TRUE(send_all(a, data.data(), data.size()));
    // Waits up to about 5 s for everything to be acknowledged before the stream ends. This is what
    // lets the cut cases expect the full 1 MiB too.
    for (int i = 0; i < 500 && udt_unacked_bytes(a) > 0; ++i)
      std::this_thread::sleep_for(milliseconds(10));
    if (c.cut) {
      // The injected packet must carry the id of zudt's own socket to reach that connection, and
      // our side learned it in the handshake.
      const int32_t zudt_id = zc::transport::socket_manager().lookup(a)->m_peer_id;
      // The top bit in 0x80000005 marks 5 as the start of a range, whose end must follow in the
      // next word. With no second word the report is malformed.
      const std::vector<uint8_t> nak = control_bytes(kCtlLossReport, 0, zudt_id, {0x80000005u});
      relay.inject(Dir::AtoB, nak.data(), nak.size());
    } else {
      udt_close(a);
    }
    // In the cut cases our socket is still open here, so the receiver cannot have seen an orderly
    // shutdown from it.
    auto r = result_of(b, seconds(20));
    EXPECT_EQ(r["bytes"], std::to_string(kBytes));
    EXPECT_EQ(r["complete"], c.complete);
    EXPECT_EQ(b.wait_exit(milliseconds(5000)), c.exit_code);
    // Needed for the cut cases; in the others the socket was closed above and the result of this
    // call is not looked at.
    udt_close(a);
  }
  udt_cleanup();
}

}  // namespace
}  // namespace zctest
