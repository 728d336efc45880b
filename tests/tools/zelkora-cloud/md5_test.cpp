/*
 * Checks the project's MD5 in two ways: fixed texts against known digests, and generated data
 * against OpenSSL.
 */
#include "md5.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>

namespace zc::devcloud {
namespace {

TEST(Md5, Rfc1321TestSuite) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"}};
  for (const auto& [in, hex] : cases) EXPECT_EQ(md5_hex(in), hex) << in;
}

// MD5 works on 64-byte blocks and pads the last one, so 55 bytes still fit one block while 56 need
// a second. Lengths 0 to 299 cross such edges several times, and the fixed seed makes a failure
// repeatable.
TEST(Md5, AgreesWithOpenSslAcrossBlockBoundaries) {
  std::mt19937 rng(7);
  for (size_t len = 0; len < 300; ++len) {
    std::string data(len, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    unsigned char ref[EVP_MAX_MD_SIZE];
    unsigned ref_len = 0;
    ASSERT_EQ(EVP_Digest(data.data(), data.size(), ref, &ref_len, EVP_md5(), nullptr), 1);
    const auto mine = md5(data);
    ASSERT_EQ(ref_len, mine.size());
    EXPECT_EQ(0, memcmp(ref, mine.data(), mine.size())) << "length " << len;
  }
}

}  // namespace
}  // namespace zc::devcloud
