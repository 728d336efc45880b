// The paired rendezvous connect in one process: its abort byte, its deadline,
// and the data that follows its completion.
#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

#include "platform/addrinfo.h"
#include "platform/udp_socket.h"
#include "transport/core.h"
#include "transport/socket_manager.h"
#include "udt_fixture.h"

namespace zctest {
namespace {

// A loopback address for the rendezvous list: listened on, or left dead.
struct Candidate {
  zc::platform::UdpSocket fd = zc::platform::kNoUdpSocket;
  int port = 0;
  addrinfo* info = nullptr;
  explicit Candidate(bool listen) {
    fd = zc::platform::udp_create(AF_INET);
    sockaddr_in a = loopback_address(0);
    zc::platform::udp_bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    zc::platform::udp_local_address(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    if (!listen) {
      zc::platform::udp_close(fd);
      fd = zc::platform::kNoUdpSocket;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    getaddrinfo("127.0.0.1", std::to_string(port).c_str(), &hints, &info);
  }
  ~Candidate() {
    zc::platform::udp_close(fd);
    if (info) freeaddrinfo(info);
  }
  Candidate(const Candidate&) = delete;
  Candidate& operator=(const Candidate&) = delete;
};

TEST_F(UdtTest, AbortDuringTheWaitReturnsWithinASecondWithoutError) {
  Candidate c1(false), c2(false);
  const addrinfo* list[] = {c1.info, c2.info};
  UDTSOCKET s = make_socket(0, true);
  std::atomic<uint8_t> abort{0};
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    abort = 1;
  });
  errno = 0;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(udt_connect_rendezvous(s, list, 2, 1, 0, 2, 0, &abort), 0);
  const auto took = std::chrono::steady_clock::now() - t0;
  setter.join();
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  EXPECT_EQ(udt_last_error().code(), 0);
  EXPECT_EQ(udt_get_state(s), CONNECTING);
  EXPECT_EQ(udt_close(s), 0);
}

TEST_F(UdtTest, AbortBeforeTheCallStillSendsTheFirstRound) {
  Candidate listening(true), dead(false);
  const addrinfo* list[] = {dead.info, listening.info};
  UDTSOCKET s = make_socket(0, true);
  std::atomic<uint8_t> abort{1};
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(udt_connect_rendezvous(s, list, 2, 1, 0, 2, 0, &abort), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
  ASSERT_EQ(zc::platform::udp_wait_readable(listening.fd, 1000), 1);
  uint8_t buf[256];
  zc::platform::IoSlice slice{buf, sizeof buf};
  sockaddr_in from{};
  socklen_t from_len = sizeof from;
  bool truncated = false;
  const long n = zc::platform::udp_receive(listening.fd, reinterpret_cast<sockaddr*>(&from),
                                           &from_len, &slice, 1, &truncated);
  ASSERT_EQ(n, 16 + 64);
  EXPECT_EQ(buf[0], 0x80);  // control packet
  EXPECT_EQ(buf[1], 0x09);  // type 9, the paired handshake
  EXPECT_EQ(udt_close(s), 0);
}

// Each side sends at once after its own connect returns, so whichever side
// completes first has its first packets reach a peer that is still
// connecting. Those packets must be kept: on a lossless loopback, with a burst
// below the initial window, neither receiver may find a packet missing (a
// dropped first packet costs a loss report and throws the sender out of slow
// start at 16 packets a second).
TEST_F(UdtTest, DataSentRightAfterAPairedConnectIsNotLost) {
  Candidate port_a(false), port_b(false);
  UDTSOCKET a = make_socket(port_a.port, true), b = make_socket(port_b.port, true);
  std::vector<char> out(10000);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(i * 7);
  auto connect_and_send = [&](UDTSOCKET s, const Candidate& to, uint32_t mine, uint32_t theirs) {
    const addrinfo* list[] = {to.info};
    std::atomic<uint8_t> abort{0};
    if (udt_connect_rendezvous(s, list, 1, theirs, 0, mine, 0, &abort) != 0) return false;
    return send_all(s, out.data(), out.size());
  };
  auto other = std::async(std::launch::async, [&] { return connect_and_send(b, port_a, 2, 1); });
  ASSERT_TRUE(connect_and_send(a, port_b, 1, 2)) << udt_last_error().message();
  ASSERT_TRUE(other.get());
  for (UDTSOCKET s : {a, b}) {
    set_int(s, UDT_RCVTIMEO, 5000);
    std::vector<char> in(out.size());
    ASSERT_TRUE(recv_exact(s, in.data(), in.size()));
    EXPECT_EQ(in, out);
    EXPECT_EQ(socket_manager().lookup(s)->m_recv_loss_total.load(), 0) << s;
  }
  udt_close(a);
  udt_close(b);
}

TEST_F(UdtTest, RegularConnectToASilentPortTimesOut) {
  Candidate dead(false);
  UDTSOCKET s = make_socket(0);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(connect_to(s, dead.port), -1);
  EXPECT_EQ(udt_last_error().code(), 1001);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GT(took, std::chrono::milliseconds(5500));
  EXPECT_LT(took, std::chrono::milliseconds(8000));
  EXPECT_EQ(udt_get_state(s), BOUND);
  udt_close(s);
}

}  // namespace
}  // namespace zctest
