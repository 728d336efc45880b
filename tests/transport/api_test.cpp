// The socket manager and the udt_* calls on their own: errors and their texts,
// options, states, port sharing and the collector.
#include <cerrno>
#include <thread>

#include "transport/socket_manager.h"
#include "udt_fixture.h"

namespace zctest {
namespace {

TEST(UdtError, MessagesFollowTheCodeTable) {
  struct Case {
    int major, minor;
    const char* text;
  } cases[] = {
      {0, 0, "Success"},
      {1, 1, "Connection setup failure: connection time out"},
      {1, 3, "Connection setup failure: unable to create/configure UDP socket"},
      {2, 1, "Connection was broken"},
      {2, 2, "Connection does not exist"},
      {3, 2, "System resource failure: unable to allocate buffers"},
      {5, 4, "Operation not supported: Invalid socket ID"},
      {5, 8,
       "Operation not supported: Cannot call connect on UNBOUND socket in rendezvous "
       "connection setup"},
      {6, 1, "Non-blocking call failure: no buffer available for sending"},
      {6, 3, "Non-blocking call failure"},
      {7, 0, "The peer side has signalled an error"},
      {-1, 0, "Unknown error"},
  };
  for (const auto& c : cases) {
    CUDTException e(c.major, c.minor, 0);
    EXPECT_STREQ(e.message(), c.text) << c.major << "," << c.minor;
    EXPECT_EQ(e.code(), c.major * 1000 + c.minor);
  }
  CUDTException with_errno(1, 0, EADDRINUSE);
  EXPECT_STREQ(with_errno.message(), "Connection setup failure: Address already in use");
  CUDTException success(0, 0, EADDRINUSE);
  EXPECT_STREQ(success.message(), "Success");
}

TEST_F(UdtTest, FreshThreadHasNoError) {
  std::thread([] {
    errno = 0;
    EXPECT_EQ(udt_last_error().code(), 0);
    EXPECT_STREQ(udt_last_error().message(), "Success");
  }).join();
}

TEST_F(UdtTest, ErrorsAreKeptPerThread) {
  EXPECT_EQ(udt_close(12345), -1);
  EXPECT_EQ(udt_last_error().code(), 5004);
  std::thread([] { EXPECT_EQ(udt_last_error().code(), 0); }).join();
  EXPECT_EQ(udt_last_error().code(), 5004);
}

TEST_F(UdtTest, SendOnClosedSocketIsInvalidSocketId) {
  UDTSOCKET s = make_socket();
  ASSERT_EQ(udt_close(s), 0);
  errno = 0;
  EXPECT_EQ(udt_send(s, "x", 1, 0), -1);
  EXPECT_EQ(udt_last_error().code(), 5004);
  EXPECT_STREQ(udt_last_error().message(), "Operation not supported: Invalid socket ID");
}

TEST_F(UdtTest, CreateRejectsUnknownType) {
  EXPECT_EQ(udt_create_socket(AF_INET, 3, 0), -1);
  EXPECT_EQ(udt_last_error().code(), 5003);
}

TEST_F(UdtTest, IdsCountDown) {
  UDTSOCKET a = udt_create_socket(AF_INET, 1, 0), b = udt_create_socket(AF_INET, 1, 0);
  EXPECT_GT(a, 0);
  EXPECT_EQ(b, a - 1);
  udt_close(a);
  udt_close(b);
}

TEST_F(UdtTest, OptionRules) {
  UDTSOCKET s = udt_create_socket(AF_INET, 1, 0);
  int v = 75;
  EXPECT_EQ(udt_setsockopt(s, 0, UDT_MSS, &v, sizeof v), -1);
  EXPECT_EQ(udt_last_error().code(), 5003);
  v = 0;
  EXPECT_EQ(udt_setsockopt(s, 0, UDT_FC, &v, sizeof v), -1);
  EXPECT_EQ(udt_last_error().code(), 5003);
  EXPECT_EQ(udt_setsockopt(s, 0, 10, &v, sizeof v), -1);
  EXPECT_EQ(udt_last_error().code(), 5000);
  v = 1000;
  EXPECT_EQ(udt_setsockopt(s, 0, UDT_MSS, &v, sizeof v), 0);
  sockaddr_in a = loopback_address(0);
  ASSERT_EQ(udt_bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(udt_setsockopt(s, 0, UDT_MSS, &v, sizeof v), -1);
  EXPECT_EQ(udt_last_error().code(), 5001);
  EXPECT_EQ(udt_setsockopt(s, 0, UDT_RCVBUF, &v, sizeof v), -1);
  EXPECT_EQ(udt_last_error().code(), 5001);
  bool yes = true;
  EXPECT_EQ(udt_setsockopt(s, 0, UDT_RENDEZVOUS, &yes, sizeof yes), 0);
  EXPECT_EQ(udt_bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), -1);
  EXPECT_EQ(udt_last_error().code(), 5000);
  udt_close(s);
}

TEST_F(UdtTest, BindChecksAddressSize) {
  UDTSOCKET s = udt_create_socket(AF_INET, 1, 0);
  sockaddr_in a = loopback_address(0);
  EXPECT_EQ(udt_bind(s, reinterpret_cast<sockaddr*>(&a), 8), -1);
  EXPECT_EQ(udt_last_error().code(), 5003);
  udt_close(s);
}

TEST_F(UdtTest, RendezvousConnectNeedsBoundSocket) {
  UDTSOCKET s = udt_create_socket(AF_INET, 1, 0);
  set_flag(s, UDT_RENDEZVOUS, true);
  EXPECT_EQ(connect_to(s, 9), -1);
  EXPECT_EQ(udt_last_error().code(), 5008);
  udt_close(s);
}

TEST_F(UdtTest, NamesAndReadableBytesBeforeConnecting) {
  UDTSOCKET s = udt_create_socket(AF_INET, 1, 0);
  sockaddr_in a{};
  int len = sizeof a;
  EXPECT_EQ(udt_getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), -1);
  EXPECT_EQ(udt_last_error().code(), 2002);
  EXPECT_EQ(udt_getpeername(s, reinterpret_cast<sockaddr*>(&a), &len), -1);
  EXPECT_EQ(udt_last_error().code(), 2002);
  udt_close(12345);  // leaves 5004 behind
  EXPECT_EQ(udt_readable_bytes(s), -1);
  EXPECT_EQ(udt_readable_bytes(12345), -1);
  EXPECT_EQ(udt_last_error().code(), 5004);  // readable_bytes records nothing
  udt_close(s);
}

TEST_F(UdtTest, ReuseSharesThePortAndClosingOneKeepsTheOther) {
  UDTSOCKET a = make_socket(0);
  const int port = local_port(a);
  UDTSOCKET b = make_socket(port);
  EXPECT_EQ(local_port(b), port);
  // Closed sockets are reclaimed at the next collector round, run here.
  socket_manager().set_reclaim_delay(0);
  ASSERT_EQ(udt_close(a), 0);
  socket_manager().collect_now();
  EXPECT_EQ(udt_get_state(a), NO_SUCH_SOCKET);
  // b still owns the port: a third socket without reuse cannot take it.
  UDTSOCKET c = udt_create_socket(AF_INET, 1, 0);
  const int mss = 1000;
  udt_setsockopt(c, 0, UDT_MSS, &mss, sizeof mss);
  set_flag(c, UDT_REUSEADDR, false);
  sockaddr_in addr = loopback_address(port);
  EXPECT_EQ(udt_bind(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr), -1);
  EXPECT_EQ(udt_last_error().code(), 1003);
  // Once the last user is gone the collector frees the port.
  ASSERT_EQ(udt_close(b), 0);
  socket_manager().collect_now();
  EXPECT_EQ(udt_get_state(b), NO_SUCH_SOCKET);
  socket_manager().set_reclaim_delay(1000000);
  UDTSOCKET d = udt_create_socket(AF_INET, 1, 0);
  udt_setsockopt(d, 0, UDT_MSS, &mss, sizeof mss);
  EXPECT_EQ(udt_bind(d, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
      << udt_last_error().message();
  udt_close(c);
  udt_close(d);
}

TEST_F(UdtTest, ClosedThenNoSuchSocket) {
  UDTSOCKET s = make_socket(0);
  EXPECT_EQ(udt_get_state(s), BOUND);
  ASSERT_EQ(udt_close(s), 0);
  EXPECT_EQ(udt_get_state(s), CLOSED);
  EXPECT_TRUE(wait_state(s, NO_SUCH_SOCKET, std::chrono::milliseconds(2500)));
}

TEST_F(UdtTest, SelectCountsAConnectingSocketAtOnce) {
  UDTSOCKET s = make_socket(0, false);
  set_flag(s, UDT_RCVSYN, false);  // the connect returns at once
  ASSERT_EQ(connect_to(s, 9), 0);
  EXPECT_EQ(udt_get_state(s), CONNECTING);
  UdtSocketSet set{s};
  timeval tv{1, 0};
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(udt_select(0, &set, nullptr, nullptr, &tv), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
  EXPECT_EQ(set.count(s), 1u);
  EXPECT_EQ(udt_select(0, nullptr, nullptr, nullptr, &tv), -1);
  EXPECT_EQ(udt_last_error().code(), 5003);
  UdtSocketSet unknown{12345};
  EXPECT_EQ(udt_select(0, &unknown, nullptr, nullptr, &tv), -1);
  EXPECT_EQ(udt_last_error().code(), 5004);
  udt_close(s);
}

}  // namespace
}  // namespace zctest
