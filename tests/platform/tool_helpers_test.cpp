// The port layer's helpers for the tools: the machine's addresses and a
// listener on a named port.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/local_addresses.h"
#include "platform/net_startup.h"
#include "platform/tcp_socket.h"

namespace zc::platform {
namespace {

constexpr uint32_t kLoopback = 0x7F000001;

TEST(LocalAddresses, ListTheLoopbackAddressAsDottedText) {
  ASSERT_TRUE(net_startup());
  const std::vector<std::string> list = local_ipv4_addresses();
  EXPECT_NE(std::find(list.begin(), list.end(), "127.0.0.1"), list.end());
  for (const std::string& a : list) EXPECT_EQ(std::count(a.begin(), a.end(), '.'), 3) << a;
  net_cleanup();
}

TEST(TcpListenAt, TakesTheNamedPortAndRefusesItWhileItIsHeld) {
  ASSERT_TRUE(net_startup());
  uint16_t any = 0;
  // Port 0 lets the system pick a free port, which comes back in any. The rest of the test reuses
  // that number, so no fixed port has to be free on the machine.
  TcpSocket first = tcp_listen_at(kLoopback, 0, 8, &any);
  ASSERT_NE(first, kNoTcpSocket);
  ASSERT_NE(any, 0);
  uint16_t again = 0;
  EXPECT_EQ(tcp_listen_at(kLoopback, any, 8, &again), kNoTcpSocket);
  tcp_close(first);

  uint16_t bound = 0;
  // Once the holder is closed, the same port can be taken again.
  TcpSocket named = tcp_listen_at(kLoopback, any, 8, &bound);
  ASSERT_NE(named, kNoTcpSocket);
  EXPECT_EQ(bound, any);
  // Accepts connections, without blocking when none is pending.
  EXPECT_EQ(tcp_accept(named), kNoTcpSocket);
  TcpSocket client = tcp_connect(kLoopback, bound, 2000);
  ASSERT_NE(client, kNoTcpSocket);
  std::vector<PollEntry> wait(1);
  wait[0].socket = named;
  wait[0].want_read = true;
  // Waits up to 2 s for the listener to become readable. As tcp_accept does not block, calling it
  // too early could find nothing.
  ASSERT_EQ(tcp_poll(wait, 2000), 1);
  TcpSocket served = tcp_accept(named);
  EXPECT_NE(served, kNoTcpSocket);
  tcp_close(served);
  tcp_close(client);
  tcp_close(named);
  net_cleanup();
}

}  // namespace
}  // namespace zc::platform
