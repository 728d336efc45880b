// Standard input is replaced by a pipe for the test's length, so that the test
// controls what arrives and when the input ends.
#include "platform/console_input.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace zc::platform {
namespace {

// Each test starts with its own pipe on descriptor 0 and holds the write end in writer_. The real
// input waits in saved_ until TearDown puts it back.
class ConsoleInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = dup(0);
    ASSERT_GE(saved_, 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(dup2(fds[0], 0), 0);
    // Descriptor 0 is now a second handle on the read end, so this one is spare.
    close(fds[0]);
    writer_ = fds[1];
  }
  void TearDown() override {
    // A test that closes the writer itself sets it to -1, which avoids a second close here.
    if (writer_ >= 0) close(writer_);
    dup2(saved_, 0);
    close(saved_);
  }
  void put(const std::string& text) {
    ASSERT_EQ(write(writer_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  int saved_ = -1;
  int writer_ = -1;
};

TEST_F(ConsoleInputTest, WaitEndsAtTheTimeoutWhenNothingArrives) {
  char buf[16];
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(read_console_input(buf, sizeof buf, 100), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(90));
}

TEST_F(ConsoleInputTest, DeliversWhatArrivedInPiecesOfAtMostTheBufferThenTheEnd) {
  put("status\nquit\n");
  std::string got;
  char buf[5];
  // The 12 bytes need at least three reads through a 5-byte buffer, such as 5, 5 and 2. The cap
  // keeps the loop finite.
  for (int i = 0; i < 10 && got.size() < 12; ++i) {
    const long n = read_console_input(buf, sizeof buf, 1000);
    ASSERT_GT(n, 0);
    ASSERT_LE(n, 5);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, "status\nquit\n");
  close(writer_);
  writer_ = -1;
  // End of input is -1, distinct from the 0 that a timeout gives.
  EXPECT_EQ(read_console_input(buf, sizeof buf, 1000), -1);
}

}  // namespace
}  // namespace zc::platform
