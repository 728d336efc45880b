/*
 * Checks how a send buffer cuts messages into blocks, numbers them, hands them out and releases
 * them. Blocks go in through append, are taken once in order by next_block, can be looked up again
 * by block_at, and leave from the front through drop_acked. Offsets given to block_at count from
 * the oldest block still held, so each release shifts them. Most cases run on one thread with
 * known bytes; the last runs the appending, sending and acknowledging roles in parallel.
 */
#include "transport/send_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fake_clock.h"
#include "transport/packet.h"
#include "transport/seq_numbers.h"

namespace zc::transport {
namespace {

constexpr int32_t kFirst = static_cast<int32_t>(kMsgFirst);
constexpr int32_t kLast = static_cast<int32_t>(kMsgLast);

// Byte i is seed * 31 + i * 7 modulo 256. As 7 is odd, the values repeat only after 256 bytes, so
// swapped or shifted blocks show up in a comparison.
std::string pattern(int len, int seed) {
  std::string s(static_cast<size_t>(len), '\0');
  for (int i = 0; i < len; ++i) s[static_cast<size_t>(i)] = static_cast<char>(seed * 31 + i * 7);
  return s;
}

struct Block {
  std::string data;
  int32_t msgno;
};

// Takes every block not handed out yet, copying its bytes. Nothing is released: the blocks still
// count in used_blocks() and stay reachable through block_at until drop_acked.
std::vector<Block> drain(CSendBuffer& buf) {
  std::vector<Block> out;
  char* p = nullptr;
  int32_t msgno = 0;
  for (int n; (n = buf.next_block(&p, msgno)) > 0;) out.push_back({std::string(p, n), msgno});
  return out;
}

// The two vectors run in parallel, one entry per expected block: 957 bytes in blocks of 956 give
// lengths 956 and 1, marked first and last.
struct CutCase {
  int len;
  std::vector<int> lengths;
  std::vector<int32_t> boundaries;
};

TEST(SendBuffer, CutsAMessageIntoBlocksWithBoundaryBits) {
  constexpr int kBlock = 956;
  for (const CutCase& c : std::vector<CutCase>{
           {1, {1}, {kFirst | kLast}},
           {kBlock, {kBlock}, {kFirst | kLast}},
           {kBlock + 1, {kBlock, 1}, {kFirst, kLast}},
           {3 * kBlock, {kBlock, kBlock, kBlock}, {kFirst, 0, kLast}},
       }) {
    CSendBuffer buf(32, kBlock);
    const std::string msg = pattern(c.len, c.len);
    buf.append(msg.data(), c.len);
    EXPECT_EQ(buf.used_blocks(), static_cast<int>(c.lengths.size())) << c.len;
    std::vector<Block> blocks = drain(buf);
    ASSERT_EQ(blocks.size(), c.lengths.size()) << c.len;
    std::string joined;
    for (size_t i = 0; i < blocks.size(); ++i) {
      EXPECT_EQ(static_cast<int>(blocks[i].data.size()), c.lengths[i]);
      // Each case has a fresh buffer, whose first message is number 1; all blocks of a message
      // share that number.
      EXPECT_EQ(blocks[i].msgno, c.boundaries[i] | 1) << c.len << " block " << i;
      joined += blocks[i].data;
    }
    EXPECT_EQ(joined, msg);
  }
}

TEST(SendBuffer, MessageNumbersRestartAtOneAfterTheLargest) {
  EXPECT_EQ(msg_next(1), 2);
  EXPECT_EQ(msg_next(0x1FFFFFFD), 0x1FFFFFFE);
  EXPECT_EQ(msg_next(0x1FFFFFFE), 1);

  CSendBuffer buf(32, 8);
  for (int i = 0; i < 3; ++i) buf.append("abc", 3);
  std::vector<Block> blocks = drain(buf);
  ASSERT_EQ(blocks.size(), 3u);
  // The mask removes the boundary bits and leaves the message number in the low 29 bits.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(blocks[i].msgno & 0x1FFFFFFF, i + 1);
}

int g_state_changes = 0;
void count_state_change() { ++g_state_changes; }

// Growing past several areas, acknowledging and reusing the ring keeps every
// byte and every offset right.
TEST(SendBuffer, GrowsByWholeAreasAndReusesAcknowledgedBlocks) {
  g_state_changes = 0;
  CSendBuffer buf(32, 4, &count_state_change);
  std::string sent;
  for (int m = 0; m < 50; ++m) {
    const std::string msg = pattern(8, m);  // two blocks each
    buf.append(msg.data(), 8);
    sent += msg;
  }
  EXPECT_EQ(buf.used_blocks(), 100);
  std::vector<Block> blocks = drain(buf);
  ASSERT_EQ(blocks.size(), 100u);
  std::string got;
  for (const Block& b : blocks) got += b.data;
  EXPECT_EQ(got, sent);

  char* p = nullptr;
  int32_t msgno = 0;
  int msglen = 0;
  ASSERT_EQ(buf.block_at(&p, 99, msgno, msglen), 4);
  EXPECT_EQ(std::string(p, 4), sent.substr(396, 4));
  // Two blocks per message put offset 99 in the second half of message 50, hence the last bit
  // alone; its bytes start at 99 * 4 = 396.
  EXPECT_EQ(msgno, kLast | 50);
  EXPECT_EQ(buf.block_at(&p, 100, msgno, msglen), 0);  // never added
  EXPECT_EQ(buf.block_at(&p, -1, msgno, msglen), 0);

  buf.drop_acked(70);
  // One callback for the whole release of 70 blocks, and none from the appends before it.
  EXPECT_EQ(g_state_changes, 1);
  EXPECT_EQ(buf.used_blocks(), 30);
  // Old block 70 is now offset 0, and its bytes start at 70 * 4 = 280.
  ASSERT_EQ(buf.block_at(&p, 0, msgno, msglen), 4);
  EXPECT_EQ(std::string(p, 4), sent.substr(280, 4));

  const std::string more = pattern(4 * 90, 99);
  buf.append(more.data(), static_cast<int>(more.size()));
  EXPECT_EQ(buf.used_blocks(), 120);
  got.clear();
  for (const Block& b : drain(buf)) got += b.data;
  // The release did not move the sending position back or forth: only the 90 new blocks come out,
  // not the 30 old ones still held.
  EXPECT_EQ(got, more);
  ASSERT_EQ(buf.block_at(&p, 29, msgno, msglen), 4);
  EXPECT_EQ(std::string(p, 4), sent.substr(396, 4));
  ASSERT_EQ(buf.block_at(&p, 30, msgno, msglen), 4);
  EXPECT_EQ(std::string(p, 4), more.substr(0, 4));

  buf.drop_acked(500);  // more than held: everything, never beyond
  EXPECT_EQ(buf.used_blocks(), 0);
}

// Retransmissions look blocks up forwards, backwards and across releases.
TEST(SendBuffer, RetransmissionLookupsFindTheRightBlockInAnyOrder) {
  CSendBuffer buf(32, 4);
  std::vector<std::string> blocks;
  for (int i = 0; i < 300; ++i) {
    char b[5];
    // Each block spells its own index, so a wrong lookup names the block it hit. The fifth byte is
    // only the terminator and is not appended.
    std::snprintf(b, sizeof b, "%04d", i);
    blocks.emplace_back(b, 4);
    buf.append(b, 4);
  }
  drain(buf);
  // The fixed seed makes every run use the same offsets and releases.
  std::mt19937 rng(3);
  int first = 0;
  char* p = nullptr;
  int32_t msgno = 0;
  int msglen = 0;
  for (int step = 0; step < 2000 && first < 300; ++step) {
    const int held = 300 - first;
    const int offset = static_cast<int>(rng() % static_cast<unsigned>(held));
    ASSERT_EQ(buf.block_at(&p, offset, msgno, msglen), 4);
    ASSERT_EQ(std::string(p, 4), blocks[static_cast<size_t>(first + offset)]) << step;
    if (step % 7 == 0) {
      const int n = 1 + static_cast<int>(rng() % 5);
      buf.drop_acked(n);
      // Mirrors the buffer's own limit when fewer than n blocks are left. The loop stops at 300,
      // which keeps held above zero for the modulo.
      first = std::min(300, first + n);
    }
  }
}

TEST(SendBuffer, ExpiredMessageIsReportedForDropAndNotSentFurther) {
  zc::test::FakeClock clock;
  CSendBuffer buf(32, 4);
  buf.append("aaaabbbbcccc", 12, 100);  // three blocks, 100 ms to live
  buf.append("dddd", 4);                // unlimited
  char* p = nullptr;
  int32_t msgno = 0;
  int msglen = 0;
  ASSERT_EQ(buf.next_block(&p, msgno), 4);  // first block sent

  // The clock advances in microseconds while the time to live is in milliseconds, so this is
  // exactly 100 ms.
  clock.advance(100 * 1000);
  EXPECT_EQ(buf.block_at(&p, 0, msgno, msglen), 4);  // exactly at its age: still alive
  clock.advance(1000);
  // Expiry is told apart from a missing block, which gives 0. The outputs then describe the whole
  // message: its number without boundary bits, and its length in blocks, not bytes.
  EXPECT_EQ(buf.block_at(&p, 0, msgno, msglen), -1);
  EXPECT_EQ(msgno, 1);
  EXPECT_EQ(msglen, 3);
  // The unsent rest of the expired message is skipped.
  ASSERT_EQ(buf.next_block(&p, msgno), 4);
  EXPECT_EQ(std::string(p, 4), "dddd");
  EXPECT_EQ(msgno, kFirst | kLast | 2);
}

// An application thread appends, a sender takes blocks and an acknowledger
// releases what was sent, all at once: every byte arrives in order.
TEST(SendBuffer, ConcurrentAppendSendAndAcknowledge) {
  constexpr int kMessages = 3000;
  CSendBuffer buf(32, 16);
  // Raised only after the sender has copied a block out, so the acknowledger never releases bytes
  // still being read.
  std::atomic<int> sent_blocks{0};
  std::atomic<bool> done{false};
  // Every waiting loop checks this limit, so a stall ends in a failed comparison instead of a
  // hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto in_time = [&] { return std::chrono::steady_clock::now() < deadline; };

  std::string expected;
  for (int m = 0; m < kMessages; ++m) expected += pattern(1 + m % 40, m);

  std::thread app([&] {
    size_t pos = 0;
    for (int m = 0; m < kMessages && in_time(); ++m) {
      while (buf.used_blocks() > 200 && in_time()) std::this_thread::yield();
      const int len = 1 + m % 40;
      buf.append(expected.data() + pos, len);
      pos += static_cast<size_t>(len);
    }
  });
  // Only the sender thread touches this until the joins, so it needs no lock.
  std::string received;
  std::thread sender([&] {
    char* p = nullptr;
    int32_t msgno = 0;
    while (received.size() < expected.size() && in_time()) {
      const int n = buf.next_block(&p, msgno);
      if (n == 0) {
        std::this_thread::yield();
        continue;
      }
      received.append(p, static_cast<size_t>(n));
      sent_blocks.fetch_add(1);
    }
    // Set after the last increment: an acknowledger that sees done also sees the final count, and
    // keeps going until it has released that many.
    done = true;
  });
  std::thread acker([&] {
    int acked = 0;
    while ((!done || acked < sent_blocks.load()) && in_time()) {
      // One snapshot serves both the release and the new acked value; reading the counter twice
      // could count blocks as released that were not.
      const int now_sent = sent_blocks.load();
      if (now_sent > acked) {
        buf.drop_acked(now_sent - acked);
        acked = now_sent;
      } else {
        std::this_thread::yield();
      }
    }
  });
  app.join();
  sender.join();
  acker.join();
  EXPECT_EQ(received, expected);
  EXPECT_EQ(buf.used_blocks(), 0);
}

}  // namespace
}  // namespace zc::transport
