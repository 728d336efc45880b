// The paired rendezvous connect's abort byte, in one process.
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "udt_fixture.h"

namespace zctest {
namespace {

struct Candidate {
  int fd = -1;
  int port = 0;
  addrinfo* info = nullptr;
  explicit Candidate(bool listen) {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = loopback_address(0);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    if (!listen) {
      close(fd);
      fd = -1;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    getaddrinfo("127.0.0.1", std::to_string(port).c_str(), &hints, &info);
  }
  ~Candidate() {
    if (fd >= 0) close(fd);
    if (info) freeaddrinfo(info);
  }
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
  pollfd p{listening.fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 1000), 1);
  uint8_t buf[256];
  const ssize_t n = recv(listening.fd, buf, sizeof buf, 0);
  ASSERT_EQ(n, 16 + 64);
  EXPECT_EQ(buf[0], 0x80);  // control packet
  EXPECT_EQ(buf[1], 0x09);  // type 9, the paired handshake
  EXPECT_EQ(udt_close(s), 0);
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
