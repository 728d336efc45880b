// The datagram sockets over Winsock: an ICMP "port unreachable" for an earlier
// send must not surface as an error (WSAECONNRESET) on a later receive.
#include "platform/udp_socket.h"

#include <gtest/gtest.h>

#include <cstring>

namespace zc::platform {
namespace {

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

const sockaddr* sa(const sockaddr_in& a) { return reinterpret_cast<const sockaddr*>(&a); }

struct Bound {
  UdpSocket s = udp_create(AF_INET);
  sockaddr_in addr = loopback(0);
  Bound() {
    EXPECT_NE(s, kNoUdpSocket);
    EXPECT_EQ(udp_bind(s, sa(addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    EXPECT_EQ(udp_local_address(s, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  }
  ~Bound() { udp_close(s); }
  long send(const sockaddr_in& to, const char* text) const {
    IoSlice slice{const_cast<char*>(text), std::strlen(text)};
    return udp_send(s, sa(to), sizeof to, &slice, 1);
  }
};

TEST(UdpSocketWin, UnreachablePortIsNotAReceiveError) {
  sockaddr_in closed{};
  {
    Bound gone;
    closed = gone.addr;
  }
  Bound me;
  ASSERT_EQ(udp_set_recv_timeout(me.s, 0, 200000), 0);
  ASSERT_EQ(me.send(closed, "anyone?"), 7);

  char buf[64];
  IoSlice slice{buf, sizeof buf};
  sockaddr_in from{};
  socklen_t len = sizeof from;
  bool truncated = false;
  // Nothing arrived: the wait times out rather than reporting the ICMP reply.
  EXPECT_EQ(udp_wait_readable(me.s, 300), 0);
  EXPECT_EQ(udp_receive_waiting(me.s, 300, reinterpret_cast<sockaddr*>(&from), &len, &slice, 1,
                                &truncated),
            -1);
  EXPECT_NE(last_socket_error(), WSAECONNRESET);

  Bound peer;
  ASSERT_EQ(peer.send(me.addr, "later"), 5);
  len = sizeof from;
  const long n = udp_receive_waiting(me.s, 2000, reinterpret_cast<sockaddr*>(&from), &len, &slice,
                                     1, &truncated);
  ASSERT_EQ(n, 5) << "error " << last_socket_error();
  EXPECT_EQ(std::string(buf, 5), "later");
  EXPECT_EQ(from.sin_port, peer.addr.sin_port);
}

// Child processes (the tools start hosts and peers) must not hold our ports.
TEST(UdpSocketWin, SocketIsNotInheritable) {
  Bound b;
  DWORD flags = 0;
  ASSERT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(b.s), &flags));
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
}

}  // namespace
}  // namespace zc::platform
