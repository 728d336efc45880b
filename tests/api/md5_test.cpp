#include "protocol/md5.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>

#include "zelkoraconn.h"

namespace {

std::string oracle_md5(const std::string& s) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
  std::string hex;
  char b[3];
  for (unsigned i = 0; i < n; ++i) {
    snprintf(b, sizeof b, "%02x", d[i]);
    hex += b;
  }
  return hex;
}

TEST(Md5, ExportMatchesRfcVectorsAndReusesItsBuffer) {
  const char* first = md5("");
  EXPECT_STREQ(first, "d41d8cd98f00b204e9800998ecf8427e");
  const char* second = md5("abc");
  // Compares pointers: the second call overwrites the buffer, so first had to be checked before
  // it.
  EXPECT_EQ(first, second);
  EXPECT_STREQ(second, "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Md5, AgreesWithOracleAcrossBlockBoundaries) {
  std::mt19937 rng(7);
  for (size_t len : {1u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 1000u, 4097u}) {
    std::string s(len, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    char hex[33];
    zc::protocol::md5_hex(s.data(), s.size(), hex);
    EXPECT_EQ(hex, oracle_md5(s)) << len;
    // Fed in uneven pieces the digest is the same.
    zc::protocol::CMd5 h;
    for (size_t i = 0; i < len; i += 7) h.update(s.data() + i, std::min<size_t>(7, len - i));
    const auto d = h.finish();
    char hex2[33];
    for (int i = 0; i < 16; ++i) snprintf(hex2 + 2 * i, 3, "%02x", d[i]);
    EXPECT_STREQ(hex2, hex) << len;
  }
}

}  // namespace
