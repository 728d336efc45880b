#include "refusal_log.h"

#include <gtest/gtest.h>

#include <string>

namespace zc::devcloud {
namespace {

std::string contents(std::FILE* f) {
  std::string out;
  std::rewind(f);
  for (int c; (c = std::fgetc(f)) != EOF;) out += static_cast<char>(c);
  return out;
}

TEST(RefusalLog, OneLinePerKindAndSource) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  RefusalLog log(f);
  EXPECT_TRUE(log.refused("big frame", "10.0.0.1", "20000 bytes"));
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(log.refused("big frame", "10.0.0.1"));
  EXPECT_TRUE(log.refused("big frame", "10.0.0.2"));
  EXPECT_TRUE(log.refused("idle", "10.0.0.1"));
  EXPECT_EQ(contents(f),
            "zelkora-cloud: refused big frame from 10.0.0.1: 20000 bytes (further ones not "
            "logged)\n"
            "zelkora-cloud: refused big frame from 10.0.0.2 (further ones not logged)\n"
            "zelkora-cloud: refused idle from 10.0.0.1 (further ones not logged)\n");
  std::fclose(f);
}

TEST(RefusalLog, ManySourcesCannotGrowItWithoutBound) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  RefusalLog log(f);
  for (size_t i = 0; i < RefusalLog::kMaxRemembered + 50; ++i) {
    log.refused("flood", "src" + std::to_string(i));
  }
  const std::string text = contents(f);
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  EXPECT_EQ(lines, RefusalLog::kMaxRemembered + 1);  // and one saying the rest is not logged
  std::fclose(f);
}

}  // namespace
}  // namespace zc::devcloud
