// When the path goes silent in the middle of a transfer both ends are declared
// broken at their 21st expiry, about 69.3 s of silence; the collector keeps
// the one with unread data for its grace rounds and reclaims the other without
// the application closing it. The rules are functions of time stamps and
// collector rounds, so the test skips the clock forward (the workers keep
// running in real time) and runs collector rounds itself: a few seconds of
// real time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "platform/clock.h"
#include "raw_udp.h"
#include "relayed_pair.h"
#include "transport/core.h"
#include "transport/socket_manager.h"

namespace zctest {
namespace {

using std::chrono::milliseconds;

// The monotonic clock plus a skip the test adds to. Installed for the rest of
// the process (going back to the plain clock would make time run backwards
// for the sockets still torn down after the test).
std::atomic<uint64_t> g_skip_us{0};

uint64_t skipping_clock() {
  const auto t = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(t).count()) +
         g_skip_us.load();
}

uint64_t now_us() { return zc::platform::now_us(); }

TEST_F(UdtTest, PeerSilentMidTransferIsReportedBrokenAndReclaimed) {
  zc::platform::set_clock_source(&skipping_clock);
  RelayedPair rp;
  std::vector<char> chunk(1 << 20, 'z');
  set_int(rp.p.b, UDT_RCVTIMEO, 5000);
  std::vector<char> in(chunk.size());
  ASSERT_TRUE(send_all(rp.p.a, chunk.data(), chunk.size()));
  ASSERT_TRUE(recv_exact(rp.p.b, in.data(), in.size()));
  // More data in flight, some of it left unread at B, then both ends fall
  // silent: nothing passes either way.
  ASSERT_GT(udt_send(rp.p.a, chunk.data(), static_cast<int>(chunk.size()), 0), 0);
  for (int i = 0; i < 500 && udt_readable_bytes(rp.p.b) <= 0; ++i)
    std::this_thread::sleep_for(milliseconds(10));
  ASSERT_GT(udt_readable_bytes(rp.p.b), 0);
  rp.relay.pause(Dir::AtoB, true);
  rp.relay.pause(Dir::BtoA, true);
  const uint64_t silent = now_us();
  std::this_thread::sleep_for(milliseconds(20));  // what was on its way has arrived

  // Each side leaves CONNECTED at its 21st expiry, expiry n coming
  // max(n x (RTT + 4 x variance) + 10 ms, n x 300 ms) after the one before:
  // 69.3 s in all while the measured RTT stays below the floor. A timer check
  // finds each expiry at most 100 ms (plus one skip) late.
  auto expected_us = [](UDTSOCKET s) {
    const auto c = socket_manager().lookup(s);
    const uint64_t spread = uint64_t(c->m_rtt.load()) + 4 * uint64_t(c->m_rtt_var);
    uint64_t total = 0;
    for (uint64_t n = 1; n <= 21; ++n) total += std::max(n * spread + 10'000, n * 300'000);
    return total;
  };
  const uint64_t a_expected = expected_us(rp.p.a), b_expected = expected_us(rp.p.b);
  // Each skip is followed by a stray datagram to both ports (dropped: no
  // socket knows its source) so that the idle receive workers, which wait up
  // to 10 ms for a datagram, run their timer checks at every skip.
  zc::transport::test::RawUdp stray;
  const std::vector<uint8_t> poke(16, 0);
  std::optional<uint64_t> a_left, b_left;
  while ((!a_left || !b_left) && now_us() - silent < 90'000'000) {
    g_skip_us += 25'000;
    for (int port : {rp.a_port, rp.b_port})
      stray.send(zc::transport::test::loopback(static_cast<uint16_t>(port)), poke);
    std::this_thread::sleep_for(milliseconds(1));
    if (!a_left && udt_get_state(rp.p.a) != CONNECTED) a_left = now_us() - silent;
    if (!b_left && udt_get_state(rp.p.b) != CONNECTED) b_left = now_us() - silent;
  }
  ASSERT_TRUE(a_left && b_left);
  EXPECT_GE(a_expected, 69'300'000u);
  for (auto [left, expected] : {std::pair{*a_left, a_expected}, std::pair{*b_left, b_expected}}) {
    EXPECT_GE(left, expected);
    EXPECT_LT(left, expected + 21 * 150'000);
  }

  // B still holds unread data: it stays BROKEN through the collector's grace
  // rounds (30 after the expiry rule), refusing to send but handing out what
  // it received. The collector's own rounds (one a second) only add to these.
  for (int round = 0; round < 25; ++round) socket_manager().collect_now();
  EXPECT_EQ(udt_get_state(rp.p.b), BROKEN);
  EXPECT_EQ(udt_send(rp.p.b, chunk.data(), 1, 0), -1);
  EXPECT_EQ(udt_last_error().code(), 2001);
  EXPECT_GT(udt_recv(rp.p.b, in.data(), 1000, 0), 0);
  ASSERT_GT(udt_readable_bytes(rp.p.b), 0);
  for (int round = 0; round < 10 && udt_get_state(rp.p.b) == BROKEN; ++round)
    socket_manager().collect_now();
  EXPECT_EQ(udt_get_state(rp.p.b), CLOSED);  // grace used up, data or not

  // A has nothing to read: the first round closes it, and once its receive
  // worker has let go of it (the worker's next timer check) and a second has
  // passed, a round frees it, without the application closing it. On a slow
  // machine the collector's own rounds may have done both already.
  socket_manager().collect_now();
  const SocketState a_state = udt_get_state(rp.p.a);
  EXPECT_TRUE(a_state == CLOSED || a_state == NO_SUCH_SOCKET) << a_state;
  for (int i = 0; i < 200 && udt_get_state(rp.p.a) != NO_SUCH_SOCKET; ++i) {
    g_skip_us += 100'000;
    std::this_thread::sleep_for(milliseconds(5));
    socket_manager().collect_now();
  }
  EXPECT_EQ(udt_get_state(rp.p.a), NO_SUCH_SOCKET);
}

}  // namespace
}  // namespace zctest
