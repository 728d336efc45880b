// Closing a socket while udt_select or the receive worker still uses it, with
// the collector reclaiming closed sockets at once (its delay set to zero): the
// socket must stay alive until they let go of it, which ASan and TSan check.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "direct_rig.h"
#include "raw_udp.h"
#include "transport/socket_manager.h"
#include "udt_fixture.h"

namespace zctest {
namespace {

class LifetimeTest : public UdtTest {
 protected:
  void SetUp() override {
    UdtTest::SetUp();
    socket_manager().set_reclaim_delay(0);
  }
  void TearDown() override {
    socket_manager().set_reclaim_delay(1000000);
    UdtTest::TearDown();
  }
};

TEST_F(LifetimeTest, SelectHoldsASocketThatIsClosedAndReclaimedMeanwhile) {
  const UDTSOCKET anchor = make_socket(0);  // keeps the port's multiplexer
  const int port = local_port(anchor);
  // Select looks its sockets up one by one before it polls them; the closed
  // socket (the newest, so the lowest id) comes first, these after it.
  std::vector<UDTSOCKET> others;
  for (int i = 0; i < 100; ++i) others.push_back(make_socket(port));
  std::atomic<UDTSOCKET> target{-1};
  std::atomic<bool> stop{false};
  std::thread selector([&] {
    while (!stop) {
      const UDTSOCKET t = target;
      if (t < 0) continue;
      UdtSocketSet set(others.begin(), others.end());
      set.insert(t);
      timeval tv{0, 1000};
      udt_select(0, &set, nullptr, nullptr, &tv);
    }
  });
  // Sockets the collector found still held by the selector: those it would
  // have destroyed under the selector's feet before.
  int held = 0;
  std::vector<UDTSOCKET> closed;
  for (int i = 0; i < 2000 && held < 5; ++i) {
    const UDTSOCKET s = make_socket(port);
    target = s;
    for (int k = 0; k < 50; ++k) std::this_thread::yield();
    udt_close(s);
    socket_manager().collect_now();
    if (udt_get_state(s) == CLOSED) ++held;
    closed.push_back(s);
  }
  stop = true;
  selector.join();
  EXPECT_GT(held, 0) << "of " << closed.size();
  socket_manager().collect_now();
  for (UDTSOCKET s : closed) EXPECT_EQ(udt_get_state(s), NO_SUCH_SOCKET);
  for (UDTSOCKET s : others) udt_close(s);
  udt_close(anchor);
}

// A connecting socket receives a flood of handshake responses, so the receive
// worker is busy between finding it in the connecting list and handing it,
// connected, to its own lists (completing allocates the connection's buffers)
// when the socket is closed and reclaimed.
TEST_F(LifetimeTest, ReceiveWorkerHoldsAConnectingSocketThatIsClosedMeanwhile) {
  const UDTSOCKET anchor = make_socket(0);
  const int port = local_port(anchor);
  zc::transport::test::RawUdp peer;
  const sockaddr_in to = loopback_address(port);
  // A response (request type -1), addressed to id 0.
  const std::vector<uint8_t> answer = zc::transport::test::unhex(
      "80000000 00000000 00000000 00000000 "
      "00000004 00000001 00001234 000003e8 00002000 ffffffff 0000004d 00000005 "
      "0100007f 00000000 00000000 00000000");
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    while (!stop) peer.send(to, answer);
  });
  const int peer_port = ntohs(peer.addr().sin_port);
  int held = 0;
  std::vector<UDTSOCKET> closed;
  for (int i = 0; i < 300; ++i) {
    const UDTSOCKET s = make_socket(port);
    set_flag(s, UDT_RCVSYN, false);  // the connect returns at once, still connecting
    ASSERT_EQ(connect_to(s, peer_port), 0) << udt_last_error().message();
    for (int k = 0; k < 50; ++k) std::this_thread::yield();
    udt_close(s);
    socket_manager().collect_now();
    if (udt_get_state(s) == CLOSED) ++held;
    closed.push_back(s);
  }
  stop = true;
  flood.join();
  EXPECT_GT(held, 0) << "of " << closed.size();
  // Those the handshake completed leave the worker's lists at its next timer
  // round (100 ms).
  auto all_gone = [&] {
    for (UDTSOCKET s : closed)
      if (udt_get_state(s) != NO_SUCH_SOCKET) return false;
    return true;
  };
  for (int round = 0; round < 100 && !all_gone(); ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    socket_manager().collect_now();
  }
  for (UDTSOCKET s : closed) EXPECT_EQ(udt_get_state(s), NO_SUCH_SOCKET);
  udt_close(anchor);
}

// A connection destroyed while the send worker is sending its packets: the
// worker sends from the connection's buffer after leaving the schedule's lock,
// and the receive worker may put a closed connection back on the schedule, so
// destruction takes it off and waits out the packet in flight (the datagram
// fuzzer found this).
TEST(Lifetime, ConnectionDestroyedWhileItsPacketsGoOut) {
  for (int i = 0; i < 100; ++i) {
    zc::transport::test::DirectRig rig;
    ASSERT_EQ(rig.answer(), 0);
    static char bytes[64 * 1024] = {};
    EXPECT_GT(rig.udt.send(bytes, sizeof bytes), 0);
    for (int k = 0; k < i % 7; ++k) {
      rig.clock.advance(1000);
      std::this_thread::yield();
    }
  }
}

}  // namespace
}  // namespace zctest
