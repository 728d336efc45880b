// Two connection lists in one process joined by a real transport socket pair:
// a desktop client reaches the echo stand-in through the tunnel.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <thread>

#include "protocol/log_capture.h"
#include "tools/common/echo_server.h"
#include "tools/common/zstream.h"
#include "transport/udt_fixture.h"
#include "udt_pair_context.h"

namespace zc::tunnel::test {
namespace {

using namespace std::chrono;
using protocol::test::LogCapture;

constexpr uint64_t kClient = 0x800000000000000Aull;
constexpr uint64_t kServer = 0x800000000000000Bull;
constexpr auto kLimit = seconds(60);

// Checks every 10 milliseconds and once more after the deadline, so a condition that comes true
// during the last sleep still counts.
template <typename F>
bool eventually(F done, milliseconds limit = milliseconds(5000)) {
  const auto end = steady_clock::now() + limit;
  while (steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return done();
}

bool logged(const std::string& text) {
  for (const auto& l : LogCapture::lines()) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

int connect_local(uint16_t port, int rcvbuf = 0) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Has to come before connect, because TCP settles its window scaling during the handshake. Zero
  // keeps the system's default size.
  if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A desktop client: one thread writes the seeded stream, another reads the
// echo and hashes it, each with its own deadline.
class EchoClient {
 public:
  EchoClient(uint16_t port, size_t bytes, uint64_t seed, int rcvbuf = 0)
      : fd_(connect_local(port, rcvbuf)), bytes_(bytes), seed_(seed) {}
  ~EchoClient() {
    // The flag comes first so that both threads leave within one 100 millisecond poll. The socket
    // is closed after the joins, since a running thread could otherwise use a number that has been
    // given to something else.
    stop_ = true;
    if (writer_.joinable()) writer_.join();
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }
  void start_writing() {
    writer_ = std::thread([this] {
      // The seed fixes the whole stream, so finish can generate it again and nothing sent has to
      // be kept.
      tools::StreamGenerator gen(seed_);
      std::vector<char> buf(64 * 1024);
      const auto end = steady_clock::now() + kLimit;
      for (size_t left = bytes_; left > 0 && !stop_ && steady_clock::now() < end;) {
        const size_t n = std::min(left, buf.size());
        gen.fill(buf.data(), n);
        for (size_t off = 0; off < n && !stop_ && steady_clock::now() < end;) {
          pollfd p{fd_, POLLOUT, 0};
          // The short timeout brings a stalled writer back to check the stop flag and the
          // deadline.
          if (poll(&p, 1, 100) <= 0) continue;
          // Writable means room for some bytes, not for the whole rest, so a blocking send could
          // hang here. MSG_NOSIGNAL turns a closed connection into an error instead of a signal
          // that ends the test program.
          const ssize_t k = send(fd_, buf.data() + off, n - off, MSG_NOSIGNAL | MSG_DONTWAIT);
          if (k < 0 && errno != EAGAIN) return;
          if (k > 0) {
            off += size_t(k);
            sent_ += size_t(k);
          }
        }
        left -= n;
      }
    });
  }
  void start_reading() {
    reader_ = std::thread([this] {
      tools::Crc32c crc;
      std::vector<char> buf(64 * 1024);
      const auto end = steady_clock::now() + kLimit;
      // Stops at the expected count, so surplus bytes would show in the total just when they
      // arrive together with the last expected ones.
      while (received_ < bytes_ && !stop_ && steady_clock::now() < end) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        const ssize_t k = recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
        if (k == 0 || (k < 0 && errno != EAGAIN)) break;
        if (k > 0) {
          crc.update(buf.data(), size_t(k));
          received_ += size_t(k);
        }
      }
      // A plain field is enough: it is written once at the end of this thread and read after the
      // join in finish.
      crc_ = crc.value();
    });
  }
  void run() {
    start_writing();
    start_reading();
  }
  // Waits for both directions; true when every byte came back unchanged.
  bool finish() {
    if (writer_.joinable()) writer_.join();
    if (reader_.joinable()) reader_.join();
    // Hashes the expected stream afresh, in blocks of the same size as the writer used.
    tools::StreamGenerator gen(seed_);
    tools::Crc32c want;
    std::vector<char> buf(64 * 1024);
    for (size_t left = bytes_; left > 0;) {
      const size_t n = std::min(left, buf.size());
      gen.fill(buf.data(), n);
      want.update(buf.data(), n);
      left -= n;
    }
    // The count catches a stream cut short by the deadline, and the checksum catches changed or
    // reordered bytes.
    return received_ == bytes_ && crc_ == want.value();
  }
  size_t received() const { return received_; }
  size_t sent() const { return sent_; }

 private:
  int fd_;
  size_t bytes_;
  uint64_t seed_;
  std::atomic<bool> stop_{false};
  // These counters are atomic because the test reads them while the threads are still running.
  std::atomic<size_t> received_{0};
  std::atomic<size_t> sent_{0};
  uint32_t crc_ = 0;
  std::thread writer_, reader_;
};

// Joins a client side and a server side through two connected transport sockets, with the echo
// server standing in for the desktop server. A test connects to port_ and gets back what it
// writes.
class TunnelPairTest : public zctest::UdtTest {
 protected:
  void SetUp() override {
    UdtTest::SetUp();
    pair_ = zctest::rendezvous_pair(0, 0, 0, 0);
    const int timeout_ms = 10;
    for (int s : {pair_.a, pair_.b}) {
      // A receive that finds nothing returns after 10 milliseconds instead of blocking without
      // limit.
      zctest::set_int(s, zc::transport::UDT_RCVTIMEO, timeout_ms);
    }
    client_ = std::make_unique<UdtPairSide>(kClient, kServer, pair_.a, 2);
    server_ = std::make_unique<UdtPairSide>(kServer, kClient, pair_.b, 0);
    // Tells the server side where to connect. It has to be set before the first client arrives,
    // because that client triggers the connection request.
    server_->list->set_rdp_port(echo_.port());
    port_ = client_->list->create_listener(kServer);
    ASSERT_NE(port_, 0);
    ASSERT_NE(echo_.port(), 0);
  }
  void TearDown() override {
    // Both sides go before the transport sockets they work on are closed.
    client_.reset();
    server_.reset();
    zc::transport::udt_close(pair_.a);
    zc::transport::udt_close(pair_.b);
    UdtTest::TearDown();
  }

  LogCapture log_;
  tools::EchoServer echo_{CRdpConnectionList::kDesktopServerAddress, 0};
  zctest::Pair pair_;
  std::unique_ptr<UdtPairSide> client_, server_;
  uint16_t port_ = 0;
};

TEST_F(TunnelPairTest, SeveralTunnelsCarry16MiBBothWaysUnchanged) {
  std::vector<std::unique_ptr<EchoClient>> clients;
  for (uint64_t i = 0; i < 4; ++i) {
    // Each client has its own seed, so bytes that slipped into another tunnel would fail the
    // checksum. 16u << 20 is 16,777,216 bytes each way.
    clients.push_back(std::make_unique<EchoClient>(port_, 16u << 20, i + 1));
    ASSERT_GE(clients.back()->fd(), 0);
    clients.back()->run();
  }
  for (auto& c : clients) EXPECT_TRUE(c->finish()) << c->received();
  // The clients are still open here, so their tunnels must still exist after the data has passed.
  EXPECT_EQ(client_->list->size(), 4u);
  EXPECT_EQ(server_->list->size(), 4u);
}

// More local sockets than a select set of 64 holds, all served at once.
TEST_F(TunnelPairTest, SeventyTunnelsAtOnceAllMove) {
  std::vector<std::unique_ptr<EchoClient>> clients;
  for (uint64_t i = 0; i < 70; ++i) {
    clients.push_back(std::make_unique<EchoClient>(port_, 64u << 10, i + 100));
    ASSERT_GE(clients.back()->fd(), 0);
  }
  // Waits until the server side holds 70 tunnels before any client writes. Otherwise early tunnels
  // could do their work while later ones were still being set up.
  ASSERT_TRUE(eventually([&] { return server_->list->size() == 70; }));
  for (auto& c : clients) c->run();
  for (auto& c : clients) EXPECT_TRUE(c->finish()) << c->received();
}

TEST_F(TunnelPairTest, ClosingEitherEndEndsTheTunnelOnBothSides) {
  {
    EchoClient c(port_, 1000, 1);
    c.run();
    ASSERT_TRUE(c.finish());
  }  // the desktop client closes
  // Closing the client empties the list on its own side, and the disconnect request then empties
  // the one on the other side.
  EXPECT_TRUE(eventually([&] { return client_->list->size() == 0 && server_->list->size() == 0; }));

  EchoClient c(port_, 1000, 2);
  c.run();
  ASSERT_TRUE(c.finish());
  echo_.close_all();  // the desktop server closes
  EXPECT_TRUE(eventually([&] { return client_->list->size() == 0 && server_->list->size() == 0; }));
  char ch;
  // The end of the server's connection has travelled through the tunnel, so the client reads end
  // of stream and not an error.
  EXPECT_EQ(recv(c.fd(), &ch, 1, 0), 0);
}

TEST_F(TunnelPairTest, UnreachableDesktopServerClosesTheAcceptedClient) {
  uint16_t closed = 0;
  // Takes a port and releases it at once, so that nothing listens on it.
  platform::tcp_close(platform::tcp_listen(CRdpConnectionList::kDesktopServerAddress, 1, &closed));
  server_->list->set_rdp_port(closed);
  // This succeeds although the desktop server cannot be reached, because the local listener takes
  // the connection before the server side has been asked. The refusal reaches the client later, as
  // a close.
  const int fd = connect_local(port_);
  ASSERT_GE(fd, 0);
  pollfd p{fd, POLLIN, 0};
  // Limits the wait to five seconds, so the recv below cannot hang if the close does not come.
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  char ch;
  EXPECT_EQ(recv(fd, &ch, 1, 0), 0);
  close(fd);
  EXPECT_TRUE(logged("can't connect rdp server(port:" + std::to_string(closed) + ")"));
  EXPECT_TRUE(logged("server can't connect rdp server, so remove it."));
  EXPECT_EQ(client_->list->size(), 0u);
}

// A desktop client that stops reading holds back only its own tunnel: the
// receive thread never waits for its socket, so other tunnels keep moving.
TEST_F(TunnelPairTest, AStalledClientStallsOnlyItsOwnTunnel) {
  // Far more than every buffer on the way can hold (TCP buffers on both
  // sides, the echo's, the transport's and the windows'), so a stall shows.
  constexpr size_t kStalledBytes = 128u << 20;
  // 128u << 20 is 134,217,728 bytes. The small receive buffer makes the stall reach back to the
  // sender sooner.
  EchoClient stalled(port_, kStalledBytes, 7, 64 * 1024);
  ASSERT_GE(stalled.fd(), 0);
  // Writing without reading is what creates the stall: echoed data backs up until the writer can
  // send no more. Its 60-second deadline starts here, so the time spent on the fast client counts
  // against it.
  stalled.start_writing();
  std::this_thread::sleep_for(milliseconds(500));  // let its buffers fill
  EchoClient fast(port_, 16u << 20, 8);
  fast.run();
  EXPECT_TRUE(fast.finish()) << fast.received();
  // The stalled tunnel was really held back end to end meanwhile.
  EXPECT_LT(stalled.sent(), kStalledBytes);
  // Reading again has to release the whole chain, and the full stream must still arrive unchanged
  // after the pause.
  stalled.start_reading();
  EXPECT_TRUE(stalled.finish()) << stalled.received();
}

// A desktop server on 127.0.0.2 that the test plays itself, so that it can
// read slowly and see how the stream ended.
class DesktopServer {
 public:
  explicit DesktopServer(int rcvbuf) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    // Inherited by the accepted socket, so its window starts small.
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(CRdpConnectionList::kDesktopServerAddress);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 4) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
  }
  ~DesktopServer() { close(fd_); }
  uint16_t port() const { return port_; }
  int accept_one() {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 5000) == 1 ? accept(fd_, nullptr, nullptr) : -1;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

struct StreamEnd {
  size_t bytes = 0;
  uint32_t crc = 0;
  bool clean = false;  // read the end of the stream
  bool reset = false;
};

// Reads at most 8 KiB each 4 ms (2 MB/s, slower than the tunnel) until the
// stream ends (bounded).
StreamEnd read_slowly(int fd) {
  StreamEnd r;
  tools::Crc32c crc;
  std::vector<char> buf(8 * 1024);
  const auto end = steady_clock::now() + kLimit;
  while (steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t k = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (k == 0) {
      r.clean = true;
      break;
    }
    if (k < 0) {
      if (errno == EAGAIN) continue;
      r.reset = errno == ECONNRESET;
      break;
    }
    crc.update(buf.data(), size_t(k));
    r.bytes += size_t(k);
    std::this_thread::sleep_for(milliseconds(4));
  }
  r.crc = crc.value();
  return r;
}

uint32_t crc_of_stream(size_t bytes, uint64_t seed) {
  tools::StreamGenerator gen(seed);
  tools::Crc32c crc;
  std::vector<char> buf(64 * 1024);
  for (size_t left = bytes; left > 0;) {
    const size_t n = std::min(left, buf.size());
    gen.fill(buf.data(), n);
    crc.update(buf.data(), n);
    left -= n;
  }
  return crc.value();
}

// Writes the seeded stream, each send bounded, then closes: the usual end of
// a file or clipboard transfer.
std::thread write_then_close(int fd, size_t bytes, uint64_t seed) {
  return std::thread([=] {
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    tools::StreamGenerator gen(seed);
    std::vector<char> buf(64 * 1024);
    for (size_t left = bytes; left > 0;) {
      const size_t n = std::min(left, buf.size());
      gen.fill(buf.data(), n);
      if (send(fd, buf.data(), n, MSG_NOSIGNAL) != ssize_t(n)) break;
      left -= n;
    }
    close(fd);
  });
}

// The close reaches the far side right behind the last bytes, while most of
// them still wait in its windows for a local reader that takes its time:
// every byte still arrives, then a clean end, in either direction.
TEST_F(TunnelPairTest, AStreamClosedBehindItsLastBytesReachesASlowReaderWhole) {
  constexpr size_t kBytes = 4u << 20;
  constexpr int kSmallBuffer = 64 * 1024;
  DesktopServer desktop(kSmallBuffer);
  ASSERT_NE(desktop.port(), 0);
  server_->list->set_rdp_port(desktop.port());
  for (const bool client_writes : {true, false}) {
    SCOPED_TRACE(client_writes ? "client to server" : "server to client");
    const int client = connect_local(port_, kSmallBuffer);
    ASSERT_GE(client, 0);
    const int server = desktop.accept_one();
    ASSERT_GE(server, 0);
    const uint64_t seed = client_writes ? 21 : 22;
    std::thread writer = write_then_close(client_writes ? client : server, kBytes, seed);
    const int reader = client_writes ? server : client;
    const StreamEnd got = read_slowly(reader);
    writer.join();
    close(reader);
    EXPECT_EQ(got.bytes, kBytes);
    EXPECT_EQ(got.crc, crc_of_stream(kBytes, seed));
    EXPECT_TRUE(got.clean);
    EXPECT_TRUE(
        eventually([&] { return client_->list->size() == 0 && server_->list->size() == 0; }));
  }
}

// A tunnel whose path dies under it loses what it had accepted: the local
// programs read a reset, never a clean end after a cut stream.
TEST_F(TunnelPairTest, ATunnelThatLosesAcceptedDataResetsItsLocalSocket) {
  constexpr size_t kBytes = 64u << 20;
  DesktopServer desktop(64 * 1024);
  ASSERT_NE(desktop.port(), 0);
  server_->list->set_rdp_port(desktop.port());
  const int client = connect_local(port_);
  ASSERT_GE(client, 0);
  const int server = desktop.accept_one();
  ASSERT_GE(server, 0);
  std::thread writer = write_then_close(dup(client), kBytes, 23);
  std::this_thread::sleep_for(milliseconds(300));  // the windows fill
  zc::transport::udt_close(pair_.a);
  const StreamEnd got = read_slowly(server);
  EXPECT_LT(got.bytes, kBytes);
  EXPECT_TRUE(got.reset);
  EXPECT_FALSE(got.clean);
  shutdown(client, SHUT_RDWR);  // ends the writer
  writer.join();
  close(client);
  close(server);
}

// The same with nothing held on this side: what arrived was written out before
// the path died. The stream was still cut (the peer never ended it), so the
// local program reads a reset here too; whether any data was held at that
// instant is a matter of timing.
TEST_F(TunnelPairTest, ATunnelWhosePathDiesWithNothingHeldStillResetsItsLocalSocket) {
  DesktopServer desktop(64 * 1024);
  ASSERT_NE(desktop.port(), 0);
  server_->list->set_rdp_port(desktop.port());
  const int client = connect_local(port_);
  ASSERT_GE(client, 0);
  const int server = desktop.accept_one();
  ASSERT_GE(server, 0);
  const char hello[] = "hello";
  ASSERT_EQ(send(client, hello, sizeof hello, 0), static_cast<ssize_t>(sizeof hello));
  char in[sizeof hello] = {};
  size_t got = 0;
  for (int i = 0; i < 100 && got < sizeof in; ++i) {
    pollfd p{server, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t k = recv(server, in + got, sizeof in - got, MSG_DONTWAIT);
    if (k <= 0) break;
    got += size_t(k);
  }
  ASSERT_EQ(got, sizeof in);
  zc::transport::udt_close(pair_.a);
  const StreamEnd end = read_slowly(server);
  EXPECT_EQ(end.bytes, 0u);
  EXPECT_TRUE(end.reset);
  EXPECT_FALSE(end.clean);
  close(client);
  close(server);
}

}  // namespace
}  // namespace zc::tunnel::test
