#include "tools/common/zstream.h"

#include <gtest/gtest.h>

#include <string>

TEST(ZStream, Crc32cKnownVectorsInPieces) {
  zc::tools::Crc32c whole;
  whole.update("123456789", 9);
  EXPECT_EQ(whole.value(), 0xE3069283u);
  zc::tools::Crc32c empty;
  EXPECT_EQ(empty.value(), 0u);
  const std::string s(1000, 'z');
  zc::tools::Crc32c a, b;
  a.update(s.data(), s.size());
  for (size_t i = 0; i < s.size(); i += 13)
    b.update(s.data() + i, std::min<size_t>(13, s.size() - i));
  EXPECT_EQ(a.value(), b.value());
}

TEST(ZStream, GeneratorIsXorshiftStarLittleEndianAndSplitsAnywhere) {
  // First output for seed 1: state 1 ^ golden ratio constant, one xorshift step, times the
  // multiplier.
  uint64_t x = 1 ^ 0x9E3779B97F4A7C15ull;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  const uint64_t first = x * 0x2545F4914F6CDD1Dull;
  uint8_t out[8];
  zc::tools::StreamGenerator g;
  g.fill(out, 8);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], uint8_t(first >> (8 * i)));

  zc::tools::StreamGenerator whole(42), pieces(42);
  uint8_t w[100], p[100];
  whole.fill(w, 100);
  pieces.fill(p, 3);
  pieces.fill(p + 3, 50);
  pieces.fill(p + 53, 47);
  EXPECT_EQ(0, memcmp(w, p, 100));
  // A seed equal to the constant must not give the all-zero state.
  zc::tools::StreamGenerator z(0x9E3779B97F4A7C15ull);
  uint8_t zz[8] = {};
  z.fill(zz, 8);
  EXPECT_NE(0, zz[0] | zz[1] | zz[2] | zz[3] | zz[4] | zz[5] | zz[6] | zz[7]);
}
