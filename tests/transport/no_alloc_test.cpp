// The per-packet paths of the buffers, lists, windows and congestion control
// allocate nothing once a connection is under way.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "transport/ack_history.h"
#include "transport/arrival_window.h"
#include "transport/loss_lists.h"
#include "transport/recv_buffer.h"
#include "transport/send_buffer.h"
#include "transport/seq_numbers.h"
#include "transport/udt_cc.h"

namespace {
std::atomic<long> g_allocations{0};

// A zero-byte request asks malloc for one byte, because malloc(0) may return null and that would
// be taken for running out of memory.
void* counted_alloc(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
}  // namespace

// These replace the global operators for the whole program, so allocations inside the library
// under test are counted too. The memory comes from malloc, so each delete form below must hand it
// to free.
void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace zc::transport {
namespace {

constexpr int kPayload = 956;
constexpr int kRounds = 5000;

long allocations() { return g_allocations.load(std::memory_order_relaxed); }

// Shows that the replaced operators are really in use; otherwise the zero counts expected below
// would prove nothing.
TEST(NoAllocation, CounterSeesAllocations) {
  const long before = allocations();
  auto p = std::make_unique<char[]>(16);
  EXPECT_EQ(allocations() - before, 1);
}

TEST(NoAllocation, SendPath) {
  CSendBuffer buf(32, kPayload);
  CSendLossList losses(2 * 25600);
  const std::string message(4 * kPayload, 'x');
  buf.append(message.data(), static_cast<int>(message.size()));  // first use of every block
  char* data = nullptr;
  int32_t msgno = 0;
  // Hands out all the blocks just appended, so that the four dropped next have been sent.
  while (buf.next_block(&data, msgno) > 0) {
  }
  buf.drop_acked(4);

  // Taken after construction and the warm-up, whose allocations are allowed.
  const long before = allocations();
  int32_t seq = 0;
  for (int i = 0; i < kRounds; ++i) {
    buf.append(message.data(), static_cast<int>(message.size()));
    for (int k = 0; k < 4; ++k) buf.next_block(&data, msgno);
    // In the first round 1 and 2 are lost, the pop takes 1 and the removal up to 3 clears 2. The
    // list is thus empty again before the next round starts at 4.
    losses.insert(seq_next(seq, 1), seq_next(seq, 2));
    int msglen = 0;
    if (losses.pop_first() >= 0) buf.block_at(&data, 1, msgno, msglen);
    losses.remove(seq_next(seq, 3));
    buf.drop_acked(4);
    seq = seq_next(seq, 4);
  }
  EXPECT_EQ(allocations() - before, 0);
  EXPECT_EQ(buf.used_blocks(), 0);
}

TEST(NoAllocation, ReceivePath) {
  CUnitPool pool;
  ASSERT_EQ(pool.init(32, kPayload, AF_INET), 0);
  CRecvBuffer buf(&pool, 8192);
  CRecvLossList losses(25600);
  CAckHistory history;
  CArrivalWindow window(16, 64);
  CUDTCC cc;
  cc.set_mss(1000);
  cc.set_max_window(25600);
  cc.init();
  // Allocated before the count starts, as it is longer than a string keeps inline.
  std::string out(kPayload, '\0');

  const long before = allocations();
  int32_t seq = 0;
  for (int i = 0; i < kRounds; ++i) {
    // With 32 units to start with and 5000 rounds, units have to come back to the pool: each
    // round's read gives its unit up, which the final used count of 0 confirms.
    CRecvUnit* u = pool.take_free_unit();
    ASSERT_NE(u, nullptr);
    u->m_packet.set_length(kPayload);
    window.on_arrival();
    if ((seq & 0xF) == 0) window.on_probe_start();
    if ((seq & 0xF) == 1) window.on_probe_end();
    losses.insert(seq_next(seq, 1), seq_next(seq, 1));
    int32_t words[4];
    int len = 0;
    losses.encode(words, len, 4);
    losses.remove(seq_next(seq, 1));
    // Offset 0 is right every round because the previous packet has been acknowledged and read by
    // then. The acknowledgement must come before the read, which returns only acknowledged data.
    ASSERT_EQ(buf.put(u, 0), 0);
    buf.advance_ack(1);
    history.store(i, seq);
    int32_t acked = 0;
    history.acknowledge(i, acked);
    cc.set_recv_rate(window.arrival_rate());
    cc.set_bandwidth(window.capacity());
    cc.on_ack(seq);
    cc.on_loss(&seq, 1);
    buf.read(out.data(), kPayload);
    // Each round uses two numbers, one for the packet that arrives and one for the loss inserted
    // and removed again.
    seq = seq_next(seq, 2);
  }
  EXPECT_EQ(allocations() - before, 0);
  EXPECT_EQ(pool.used_units(), 0);
}

}  // namespace
}  // namespace zc::transport
