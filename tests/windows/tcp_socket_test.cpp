// The tunnel's local TCP sockets over Winsock: would-block is WSAEWOULDBLOCK
// (10035), the readiness wait takes more sockets than select's default 64,
// and a waker ends a wait from another thread.
#include "platform/tcp_socket.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"

namespace zc::platform {
namespace {

constexpr uint32_t kLoopback = 0x7F000001;

struct Pair {
  TcpSocket client = kNoTcpSocket;
  TcpSocket server = kNoTcpSocket;
};

// Connects first, then retries the accept up to 200 times, 5 ms apart, since the new connection
// may not be ready at once. A failed connect or accept leaves kNoTcpSocket in its field, so a test
// has to check before going on.
Pair connected_pair(TcpSocket listener, uint16_t port) {
  Pair p;
  p.client = tcp_connect(kLoopback, port, 2000);
  for (int i = 0; i < 200 && p.server == kNoTcpSocket; ++i) {
    p.server = tcp_accept(listener);
    if (p.server == kNoTcpSocket) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return p;
}

class TcpSocketWin : public testing::Test {
 protected:
  void SetUp() override {
    listener_ = tcp_listen(kLoopback, 128, &port_);
    ASSERT_NE(listener_, kNoTcpSocket);
    ASSERT_NE(port_, 0);
  }
  void TearDown() override { tcp_close_listener(listener_); }
  TcpSocket listener_ = kNoTcpSocket;
  uint16_t port_ = 0;
};

TEST_F(TcpSocketWin, GatherWriteSendsEveryBufferInOrder) {
  Pair p = connected_pair(listener_, port_);
  ASSERT_NE(p.client, kNoTcpSocket);
  ASSERT_NE(p.server, kNoTcpSocket);
  // The empty second buffer checks that a zero-length piece neither ends the gather nor adds to
  // the count: 2 + 0 + 3 + 1 = 6.
  const TcpBuffer bufs[] = {{"ab", 2}, {"", 0}, {"cde", 3}, {"f", 1}};
  ASSERT_EQ(tcp_write_gather(p.client, bufs, 4), 6);
  std::string got;
  char buf[16];
  // TCP keeps no write boundaries, so the six bytes may come in pieces; the loop appends what
  // arrives until it has them or runs out of tries.
  for (int i = 0; i < 200 && got.size() < 6; ++i) {
    const long n = tcp_read(p.server, buf, sizeof buf);
    if (n > 0)
      got.append(buf, static_cast<size_t>(n));
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(got, "abcdef");
  tcp_close(p.client);
  tcp_close(p.server);
}

TEST_F(TcpSocketWin, EmptySocketIsWouldBlockWithWinsockError10035ThenDataThenEnd) {
  Pair p = connected_pair(listener_, port_);
  ASSERT_NE(p.client, kNoTcpSocket);
  ASSERT_NE(p.server, kNoTcpSocket);
  char buf[16];
  EXPECT_EQ(tcp_read(p.server, buf, sizeof buf), kTcpWouldBlock);
  // The code is read straight after the failed read, before another socket call can replace it.
  EXPECT_EQ(tcp_error(), 10035);

  ASSERT_EQ(tcp_write(p.client, "hello", 5), 5);
  std::vector<PollEntry> e(1);
  e[0].socket = p.server;
  e[0].want_read = true;
  ASSERT_EQ(tcp_poll(e, 2000), 1);
  EXPECT_TRUE(e[0].readable);
  EXPECT_EQ(tcp_read(p.server, buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");

  tcp_close(p.client);
  // A closed peer also makes the socket readable. The read then returns 0, which is how end of
  // stream differs from would-block.
  e[0].readable = false;
  ASSERT_EQ(tcp_poll(e, 2000), 1);
  EXPECT_EQ(tcp_read(p.server, buf, sizeof buf), 0);
  tcp_close(p.server);
}

TEST_F(TcpSocketWin, FullSendBufferIsWouldBlock) {
  Pair p = connected_pair(listener_, port_);
  ASSERT_NE(p.server, kNoTcpSocket);
  // The server side does not read here, so the writes pile up in the socket buffers. The loop
  // allows 4096 chunks of 64 KiB, 256 MiB in total; if none blocks by then, r is still positive
  // and the test fails.
  std::vector<char> chunk(65536, 'x');
  long r = 0;
  for (int i = 0; i < 4096 && (r = tcp_write(p.client, chunk.data(), chunk.size())) > 0; ++i) {
  }
  EXPECT_EQ(r, kTcpWouldBlock);
  EXPECT_EQ(tcp_error(), 10035);
  tcp_close(p.client);
  tcp_close(p.server);
}

TEST_F(TcpSocketWin, OneWaitCoversMoreSocketsThanSelectsDefaultSetSize) {
  constexpr int kPairs = 100;  // Winsock's FD_SETSIZE defaults to 64
  std::vector<Pair> pairs;
  for (int i = 0; i < kPairs; ++i) {
    pairs.push_back(connected_pair(listener_, port_));
    ASSERT_NE(pairs.back().server, kNoTcpSocket) << i;
  }
  ASSERT_EQ(tcp_write(pairs.back().client, "z", 1), 1);
  // Slot 0 has no socket and the servers fill slots 1 to 100. The byte goes to the last pair, so
  // the ready entry is e[100], well past the 64th.
  std::vector<PollEntry> e(kPairs + 1);
  e[0].socket = kNoTcpSocket;  // left out, as on POSIX
  e[0].want_read = true;
  for (int i = 0; i < kPairs; ++i) {
    e[i + 1].socket = pairs[i].server;
    e[i + 1].want_read = true;
  }
  ASSERT_EQ(tcp_poll(e, 2000), 1);
  EXPECT_TRUE(e[kPairs].readable);
  EXPECT_FALSE(e[1].readable);
  for (Pair& p : pairs) {
    tcp_close(p.client);
    tcp_close(p.server);
  }
}

TEST_F(TcpSocketWin, WakerEndsAWaitFromAnotherThreadAndDrains) {
  PollWaker waker;
  ASSERT_NE(waker.handle(), kNoTcpSocket);
  std::vector<PollEntry> e(1);
  e[0].socket = waker.handle();
  e[0].want_read = true;
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    waker.wake();
    waker.wake();
  });
  EXPECT_EQ(tcp_poll(e, 5000), 1);
  // Joining before the drain means both wakes have been sent. Otherwise the second could land
  // after the drain and make the final poll return 1.
  t.join();
  waker.drain();
  EXPECT_EQ(tcp_poll(e, 0), 0);
}

TEST_F(TcpSocketWin, ConnectToAClosedPortFailsWithinItsBound) {
  // Listening and closing again yields a port number on which nothing should be accepting any
  // more.
  uint16_t port = 0;
  TcpSocket l = tcp_listen(kLoopback, 1, &port);
  ASSERT_NE(l, kNoTcpSocket);
  tcp_close_listener(l);
  const uint64_t start = now_us();
  EXPECT_EQ(tcp_connect(kLoopback, port, 3000), kNoTcpSocket);
  EXPECT_NE(tcp_error(), 0);
  // The limit is 4,000,000 microseconds, one second above the 3000 ms bound, as slack for a busy
  // machine.
  EXPECT_LT(now_us() - start, 4000000u);
}

}  // namespace
}  // namespace zc::platform
