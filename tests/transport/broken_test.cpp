// In real time: when the path goes silent in the middle of a transfer both
// ends are declared broken after about 70 s; the collector keeps the one with
// unread data for its grace rounds and reclaims the other without the
// application closing it.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "relayed_pair.h"

namespace zctest {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

TEST_F(UdtTest, PeerStoppedMidTransferIsReportedBrokenAndReclaimed) {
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
  const auto silent = steady_clock::now();

  // Each side leaves CONNECTED at its 21st expiry: n x 300 ms each (the
  // measured RTT is far below that floor), about 69.3 s in all.
  std::optional<steady_clock::duration> a_left, b_left;
  while ((!a_left || !b_left) && steady_clock::now() - silent < std::chrono::seconds(90)) {
    std::this_thread::sleep_for(milliseconds(50));
    if (!a_left && udt_get_state(rp.p.a) != CONNECTED) a_left = steady_clock::now() - silent;
    if (!b_left && udt_get_state(rp.p.b) != CONNECTED) b_left = steady_clock::now() - silent;
  }
  ASSERT_TRUE(a_left && b_left);
  for (auto left : {*a_left, *b_left}) {
    EXPECT_GT(left, std::chrono::seconds(65));
    EXPECT_LT(left, std::chrono::seconds(75));
  }
  // B still holds unread data, so the collector leaves it BROKEN for its grace
  // rounds: it refuses to send but hands out what it received.
  EXPECT_EQ(udt_get_state(rp.p.b), BROKEN);
  EXPECT_EQ(udt_send(rp.p.b, chunk.data(), 1, 0), -1);
  EXPECT_EQ(udt_last_error().code(), 2001);
  EXPECT_GT(udt_recv(rp.p.b, in.data(), static_cast<int>(in.size()), 0), 0);
  // A has nothing to read: the collector closes it at once and frees it a
  // second later, without the application closing it.
  EXPECT_TRUE(wait_state(rp.p.a, NO_SUCH_SOCKET, milliseconds(4000)));
}

}  // namespace
}  // namespace zctest
