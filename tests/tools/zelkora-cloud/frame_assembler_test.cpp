/*
 * Feeds byte pieces to a FrameAssembler and takes whole messages out with next, checking that cuts
 * do not matter and that a bad header ends the stream for good.
 */
#include "frame_assembler.h"

#include <gtest/gtest.h>

#include "tools/zelkora-cloud/client_requests.h"

namespace zc::testing {
namespace {

using devcloud::FrameAssembler;

TEST(FrameAssembler, JoinsPiecesAndSplitsBackToBackMessages) {
  FrameAssembler f(2048);
  Bytes a = msg(33, 36), b = msg(34, 20), c = msg(1, 94);
  Bytes stream;
  for (const auto* m : {&a, &b, &c}) stream.insert(stream.end(), m->begin(), m->end());
  std::vector<Bytes> got;
  Bytes out;
  // The 36 + 20 + 94 = 150 bytes arrive in 22 pieces, the last of 3 bytes.
  for (size_t i = 0; i < stream.size(); i += 7) {
    f.feed({stream.data() + i, std::min<size_t>(7, stream.size() - i)});
    while (f.next(out)) got.push_back(out);
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], a);
  EXPECT_EQ(got[1], b);
  EXPECT_EQ(got[2], c);
  EXPECT_EQ(f.buffered(), 0u);
}

// Lengths of 19 and 0 are too short, 2049 exceeds the limit of 2048, and 0x1234 is a wrong flag.
// Exactly 2048 still passes.
TEST(FrameAssembler, UnframeableHeadersBreakTheStream) {
  struct Case {
    uint16_t flag;
    uint32_t length;
  } cases[] = {{0x90EB, 19}, {0x90EB, 0}, {0x90EB, 2049}, {0x1234, 20}};
  for (const auto& k : cases) {
    FrameAssembler f(2048);
    Bytes m = msg(1, 20);
    writer(m).u16(0, k.flag);
    writer(m).u32(2, k.length);
    f.feed(m);
    Bytes out;
    EXPECT_FALSE(f.next(out));
    EXPECT_TRUE(f.broken()) << k.flag << " " << k.length;
    EXPECT_FALSE(f.feed(m));
  }
  FrameAssembler f(2048);
  Bytes m = msg(1, 2048);
  f.feed(m);
  Bytes out;
  EXPECT_TRUE(f.next(out));
}

}  // namespace
}  // namespace zc::testing
