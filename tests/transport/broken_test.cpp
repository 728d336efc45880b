// In real time: a peer that falls silent in the middle of a transfer is
// declared broken after about 70 s, and the collector reclaims the socket
// without the application closing it.
#include <gtest/gtest.h>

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
  // More data in flight, then the peer stops: nothing passes either way.
  ASSERT_GT(udt_send(rp.p.a, chunk.data(), static_cast<int>(chunk.size()), 0), 0);
  rp.relay.pause(Dir::AtoB, true);
  rp.relay.pause(Dir::BtoA, true);
  const auto silent = steady_clock::now();

  SocketState state = udt_get_state(rp.p.a);
  while (state == CONNECTED && steady_clock::now() - silent < std::chrono::seconds(90)) {
    std::this_thread::sleep_for(milliseconds(50));
    state = udt_get_state(rp.p.a);
  }
  const auto broke = steady_clock::now() - silent;
  EXPECT_EQ(state, BROKEN);
  // 21 expiries of n x 300 ms each (the measured RTT is far below the floor).
  EXPECT_GT(broke, std::chrono::seconds(65));
  EXPECT_LT(broke, std::chrono::seconds(75));
  EXPECT_EQ(udt_send(rp.p.a, chunk.data(), 1, 0), -1);
  EXPECT_EQ(udt_last_error().code(), 2001);
  // Nothing is left to read there, so the collector closes it at once and
  // frees it a second later.
  EXPECT_TRUE(wait_state(rp.p.a, NO_SUCH_SOCKET, milliseconds(4000)));
}

}  // namespace
}  // namespace zctest
