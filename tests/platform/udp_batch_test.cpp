#include "platform/udp_batch.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/clock.h"

namespace zc::platform {
namespace {

using namespace std::chrono_literals;

constexpr size_t kHeader = 16;
constexpr size_t kCapacity = 1500;

// A bound loopback socket with its address.
struct Endpoint {
  explicit Endpoint(int address_family, long timeout_us = 200000) : family(address_family) {
    s = udp_create(family);
    EXPECT_NE(s, kNoUdpSocket);
    sockaddr_storage a{};
    if (family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof(sockaddr_in);
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = in6addr_loopback;
      len = sizeof(sockaddr_in6);
    }
    EXPECT_EQ(udp_bind(s, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(udp_set_buffers(s, 4 << 20, 4 << 20), 0);
    EXPECT_EQ(udp_set_recv_timeout(s, timeout_us / 1000000, timeout_us % 1000000), 0);
    EXPECT_EQ(udp_enable_arrival_stamps(s), 0);
    socklen_t l = sizeof(addr);
    EXPECT_EQ(udp_local_address(s, reinterpret_cast<sockaddr*>(&addr), &l), 0);
  }
  ~Endpoint() { udp_close(s); }
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&addr); }
  uint16_t port() const {
    return ntohs(family == AF_INET ? reinterpret_cast<const sockaddr_in*>(&addr)->sin_port
                                   : reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
  }

  int family;
  UdpSocket s = kNoUdpSocket;
  sockaddr_storage addr{};
  socklen_t len = 0;
};

uint16_t port_of(const sockaddr_storage& a) {
  return ntohs(a.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in*>(&a)->sin_port
                                      : reinterpret_cast<const sockaddr_in6*>(&a)->sin6_port);
}

// Datagrams as the transport sends them: a 16-byte header slice naming the
// datagram, then a payload whose bytes derive from the same number.
class Outgoing {
 public:
  void add(const Endpoint& to, size_t payload) { add(to.sa(), to.len, payload); }
  void add(const sockaddr* to, socklen_t len, size_t payload) {
    const uint32_t id = static_cast<uint32_t>(m_headers.size());
    std::vector<char> h(kHeader, 0);
    std::memcpy(h.data(), &id, 4);
    std::vector<char> p(payload);
    for (size_t i = 0; i < payload; ++i) p[i] = static_cast<char>(id * 7 + i);
    m_headers.push_back(std::move(h));
    m_payloads.push_back(std::move(p));
    m_to.push_back({to, len});
  }
  // Built once all are added, since the vectors above then stay put.
  std::vector<UdpOutDatagram> datagrams() {
    m_slices.assign(m_headers.size() * 2, IoSlice{});
    std::vector<UdpOutDatagram> out;
    for (size_t i = 0; i < m_headers.size(); ++i) {
      m_slices[2 * i] = {m_headers[i].data(), kHeader};
      m_slices[2 * i + 1] = {m_payloads[i].data(), m_payloads[i].size()};
      out.push_back({m_to[i].first, m_to[i].second, &m_slices[2 * i], 2});
    }
    return out;
  }
  size_t payload_size(uint32_t id) const { return m_payloads[id].size(); }

 private:
  std::vector<std::vector<char>> m_headers, m_payloads;
  std::vector<std::pair<const sockaddr*, socklen_t>> m_to;
  std::vector<IoSlice> m_slices;
};

struct Received {
  uint32_t id;
  long size;
  bool truncated;
  bool intact;
  uint16_t from_port;
  uint64_t arrival_us;
};

// Receives until `want` datagrams came or a receive timed out.
std::vector<Received> receive(const Endpoint& at, size_t want) {
  std::vector<Received> got;
  std::vector<std::vector<char>> bufs(UdpBatchSender::kMaxBatch, std::vector<char>(kCapacity));
  while (got.size() < want) {
    UdpInDatagram slots[UdpBatchSender::kMaxBatch];
    for (int i = 0; i < UdpBatchSender::kMaxBatch; ++i) {
      slots[i].slices[0] = {bufs[i].data(), kHeader};
      slots[i].slices[1] = {bufs[i].data() + kHeader, kCapacity - kHeader};
      slots[i].count = 2;
    }
    const int n = udp_receive_batch(at.s, 200, slots, UdpBatchSender::kMaxBatch);
    if (n <= 0) break;
    for (int i = 0; i < n; ++i) {
      Received r{};
      std::memcpy(&r.id, bufs[i].data(), 4);
      r.size = slots[i].size;
      r.truncated = slots[i].truncated;
      r.from_port = port_of(slots[i].from);
      r.arrival_us = slots[i].arrival_us;
      r.intact = true;
      for (long k = kHeader; k < r.size; ++k)
        r.intact &= bufs[i][k] == static_cast<char>(r.id * 7 + (k - kHeader));
      got.push_back(r);
    }
  }
  return got;
}

struct StepDowns {
  static void note(void* self, UdpSendPath from, UdpSendPath to, int error) {
    static_cast<StepDowns*>(self)->seen.push_back({from, to, error});
  }
  struct Step {
    UdpSendPath from, to;
    int error;
  };
  std::vector<Step> seen;
};

// Restores the kernel's own answers after a test that forced refusals.
struct RefusalSeam {
  explicit RefusalSeam(unsigned mask) { set_refused_send_paths(mask); }
  ~RefusalSeam() { set_refused_send_paths(0); }
};

struct PathCase {
  const char* name;
  unsigned refused;
  UdpSendPath path;
  bool steps_down;
};

class UdpBatchPaths : public ::testing::TestWithParam<PathCase> {};

// A run of equal datagrams closed by a short one, then another run: on every
// path each datagram arrives once, whole, in order, from the sender's port.
TEST_P(UdpBatchPaths, EveryDatagramArrivesIntactInOrder) {
  const PathCase& c = GetParam();
  RefusalSeam seam(c.refused);
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    Endpoint rx(family), tx(family);
    StepDowns steps;
    UdpBatchSender sender(&StepDowns::note, &steps);
    Outgoing out;
    for (int i = 0; i < 40; ++i) out.add(rx, 984);
    out.add(rx, 500);
    for (int i = 0; i < 23; ++i) out.add(rx, 984);
    auto d = out.datagrams();

    for (int round = 0; round < 2; ++round) {
      const uint64_t calls = sender.system_calls();
      ASSERT_EQ(sender.send(tx.s, d.data(), static_cast<int>(d.size())), 64);
      const uint64_t used = sender.system_calls() - calls;
      auto got = receive(rx, d.size());
      ASSERT_EQ(got.size(), d.size());
      for (uint32_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].id, i);
        EXPECT_EQ(got[i].size, static_cast<long>(kHeader + out.payload_size(i)));
        EXPECT_FALSE(got[i].truncated);
        EXPECT_TRUE(got[i].intact) << i;
        EXPECT_EQ(got[i].from_port, tx.port());
      }
      EXPECT_EQ(sender.path(), c.path);
      // Batching shows in the system calls: one for the whole batch once settled.
      if (round == 1) {
        EXPECT_EQ(used, c.path == UdpSendPath::kSingle ? 64u : 1u);
      }
    }
    ASSERT_EQ(steps.seen.size(), c.steps_down ? 1u : 0u);  // once per socket
    if (c.steps_down) {
      EXPECT_EQ(steps.seen[0].from, UdpSendPath::kSegmentOffload);
      EXPECT_EQ(steps.seen[0].to, c.path);
    }
    EXPECT_EQ(sender.refused(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, UdpBatchPaths,
    ::testing::Values(PathCase{"SegmentOffload", 0, UdpSendPath::kSegmentOffload, false},
                      PathCase{"OffloadRefused", 1u << 0, UdpSendPath::kMultiple, true},
                      PathCase{"SendmmsgRefused", 1u << 1, UdpSendPath::kSingle, true}),
    [](const auto& p) { return std::string(p.param.name); });

// SO_NO_CHECK makes the kernel itself refuse segmented sends (EINVAL): the
// sender steps down once and nothing is lost.
TEST(UdpBatchSend, KernelRefusingOffloadStepsDownOnce) {
  Endpoint rx(AF_INET), tx(AF_INET);
  const int on = 1;
  ASSERT_EQ(setsockopt(static_cast<int>(tx.s), SOL_SOCKET, SO_NO_CHECK, &on, sizeof(on)), 0);
  StepDowns steps;
  UdpBatchSender sender(&StepDowns::note, &steps);
  Outgoing out;
  for (int i = 0; i < 30; ++i) out.add(rx, 984);
  auto d = out.datagrams();
  ASSERT_EQ(sender.send(tx.s, d.data(), 30), 30);
  ASSERT_EQ(sender.send(tx.s, d.data(), 30), 30);
  auto got = receive(rx, 60);
  ASSERT_EQ(got.size(), 60u);
  for (uint32_t i = 0; i < 60; ++i) EXPECT_EQ(got[i].id, i % 30);
  ASSERT_EQ(steps.seen.size(), 1u);
  EXPECT_EQ(steps.seen[0].to, UdpSendPath::kMultiple);
  EXPECT_EQ(steps.seen[0].error, EINVAL);
}

// The segment size travels in a control message of CMSG_SPACE bytes of which
// the header and value fill CMSG_LEN: the kernel reads all of them, so the
// padding must be set too (memory checkers flagged every segmented send).
std::vector<unsigned char> g_control;
void keep_control(const void* control, size_t len) {
  const auto* p = static_cast<const unsigned char*>(control);
  g_control.assign(p, p + len);
}
// Leaves garbage where the sender's plan will lie on the stack.
__attribute__((noinline)) void dirty_stack() {
  volatile unsigned char junk[256 * 1024];
  for (size_t i = 0; i < sizeof junk; ++i) junk[i] = 0xA5;
}

TEST(UdpBatchSend, SegmentedSendsHandTheKernelNoUninitialisedControlBytes) {
  Endpoint rx(AF_INET), tx(AF_INET);
  UdpBatchSender sender(nullptr, nullptr);
  Outgoing out;
  for (int i = 0; i < 4; ++i) out.add(rx, 984);
  auto d = out.datagrams();
  set_send_control_observer(&keep_control);
  dirty_stack();
  const int sent = sender.send(tx.s, d.data(), 4);
  set_send_control_observer(nullptr);
  ASSERT_EQ(sent, 4);
  if (g_control.empty()) GTEST_SKIP() << "no segmented send on this kernel";
  ASSERT_GE(g_control.size(), CMSG_LEN(sizeof(uint16_t)));
  for (size_t i = CMSG_LEN(sizeof(uint16_t)); i < g_control.size(); ++i)
    EXPECT_EQ(g_control[i], 0) << "control byte " << i;
  EXPECT_EQ(receive(rx, 4).size(), 4u);
}

// The send worker and application threads share a channel: when both meet
// the refusal, the step down is still told once.
TEST(UdpBatchSend, ConcurrentSendersStepDownOnce) {
  RefusalSeam seam(1u << 0);
  Endpoint rx(AF_INET), tx(AF_INET);
  std::atomic<int> told{0};
  UdpBatchSender sender([](void* n, UdpSendPath, UdpSendPath,
                           int) { static_cast<std::atomic<int>*>(n)->fetch_add(1); },
                        &told);
  Outgoing out;
  for (int i = 0; i < 8; ++i) out.add(rx, 984);
  auto d = out.datagrams();
  std::atomic<int> taken{0};
  size_t received = 0;  // drained meanwhile: a default-sized receive buffer holds far fewer
  std::thread drain([&] { received = receive(rx, 640).size(); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int k = 0; k < 20; ++k) taken += sender.send(tx.s, d.data(), 8);
    });
  }
  for (auto& t : threads) t.join();
  drain.join();
  EXPECT_EQ(taken.load(), 4 * 20 * 8);
  EXPECT_EQ(told.load(), 1);
  EXPECT_EQ(sender.path(), UdpSendPath::kMultiple);
  EXPECT_EQ(received, 640u);
}

// Runs break where the peer changes; a peer the kernel refuses (port 0, EINVAL
// like a refused offload) costs only its own datagrams and no step down.
TEST(UdpBatchSend, RefusedPeerIsSkippedAndPeersKeepTheirOrder) {
  Endpoint a(AF_INET), b(AF_INET), tx(AF_INET);
  sockaddr_in bad{};
  bad.sin_family = AF_INET;
  bad.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bad.sin_port = 0;
  StepDowns steps;
  UdpBatchSender sender(&StepDowns::note, &steps);
  Outgoing out;  // ids: a 0-9, b 10-14, bad 15-17, a 18-27, b 28
  for (int i = 0; i < 10; ++i) out.add(a, 984);
  for (int i = 0; i < 5; ++i) out.add(b, 984);
  for (int i = 0; i < 3; ++i) out.add(reinterpret_cast<sockaddr*>(&bad), sizeof(bad), 984);
  for (int i = 0; i < 10; ++i) out.add(a, 984);
  out.add(b, 984);
  auto d = out.datagrams();
  EXPECT_EQ(sender.send(tx.s, d.data(), static_cast<int>(d.size())), 26);
  EXPECT_EQ(sender.refused(), 3u);
  EXPECT_EQ(sender.path(), UdpSendPath::kSegmentOffload);
  EXPECT_TRUE(steps.seen.empty());

  auto at_a = receive(a, 20), at_b = receive(b, 6);
  ASSERT_EQ(at_a.size(), 20u);
  ASSERT_EQ(at_b.size(), 6u);
  for (uint32_t i = 0; i < 20; ++i) EXPECT_EQ(at_a[i].id, i < 10 ? i : i + 8);
  for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(at_b[i].id, i < 5 ? 10 + i : 28);
}

// Datagrams sent 20 ms apart and read in one batch keep their own arrival
// times: a clock read per batch would give them all the same one.
TEST(UdpBatchReceive, ArrivalTimesArePerDatagramOnTheTransportClock) {
  Endpoint rx(AF_INET), tx(AF_INET);
  UdpBatchSender sender;
  // The kernel switches receive stamping on for the whole machine a little
  // after the first socket asks (until then it stamps at the read), so one
  // datagram goes through first.
  Outgoing warm;
  warm.add(rx, 100);
  auto w = warm.datagrams();
  ASSERT_EQ(sender.send(tx.s, w.data(), 1), 1);
  ASSERT_EQ(receive(rx, 1).size(), 1u);
  std::this_thread::sleep_for(50ms);
  Outgoing out;
  for (int i = 0; i < 5; ++i) out.add(rx, 100);
  auto d = out.datagrams();
  std::vector<uint64_t> before, after;
  for (int i = 0; i < 5; ++i) {
    before.push_back(now_us());
    ASSERT_EQ(sender.send(tx.s, &d[i], 1), 1);
    after.push_back(now_us());
    std::this_thread::sleep_for(20ms);
  }
  auto got = receive(rx, 5);
  ASSERT_EQ(got.size(), 5u);
  // Clock conversion and scheduling on a loaded machine; one clock read per
  // batch would put all five within microseconds of each other.
  const uint64_t slack = 8000;
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_GE(got[i].arrival_us + slack, before[i]) << i;
    EXPECT_LE(got[i].arrival_us, after[i] + slack) << i;
    if (i > 0) {
      EXPECT_GE(got[i].arrival_us, got[i - 1].arrival_us + 10000) << i;
    }
  }
}

TEST(UdpBatchReceive, TakesWhatIsQueuedWithoutWaitingForAFullBatch) {
  Endpoint rx(AF_INET, 3000000), tx(AF_INET);
  UdpBatchSender sender;
  Outgoing out;
  for (int i = 0; i < 3; ++i) out.add(rx, 100);
  auto d = out.datagrams();
  ASSERT_EQ(sender.send(tx.s, d.data(), 3), 3);
  std::vector<char> buf(UdpBatchSender::kMaxBatch * kCapacity);
  UdpInDatagram slots[UdpBatchSender::kMaxBatch];
  for (int i = 0; i < UdpBatchSender::kMaxBatch; ++i) {
    slots[i].slices[0] = {buf.data() + i * kCapacity, kCapacity};
    slots[i].count = 1;
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(udp_receive_batch(rx.s, 3000, slots, UdpBatchSender::kMaxBatch), 3);
  // Far below the 3 s receive timeout that a wait for a full batch would take.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(UdpBatchReceive, NothingQueuedReturnsZeroAfterTheReceiveTimeout) {
  Endpoint rx(AF_INET, 30000);
  char buf[64];
  UdpInDatagram slot{};
  slot.slices[0] = {buf, sizeof(buf)};
  slot.count = 1;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(udp_receive_batch(rx.s, 30, &slot, 1), 0);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 25ms);
  EXPECT_LT(waited, 3s);
}

// A datagram larger than its slot is marked, and the next one is untouched.
TEST(UdpBatchReceive, OversizedDatagramIsMarkedTruncated) {
  Endpoint rx(AF_INET), tx(AF_INET);
  UdpBatchSender sender;
  Outgoing out;
  out.add(rx, 3000);
  out.add(rx, 100);
  auto d = out.datagrams();
  ASSERT_EQ(sender.send(tx.s, d.data(), 2), 2);
  auto got = receive(rx, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].truncated);
  EXPECT_EQ(got[0].size, static_cast<long>(kCapacity));
  EXPECT_FALSE(got[1].truncated);
  EXPECT_TRUE(got[1].intact);
  EXPECT_EQ(got[1].size, static_cast<long>(kHeader + 100));
}

}  // namespace
}  // namespace zc::platform
