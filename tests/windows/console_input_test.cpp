// Standard input is an anonymous pipe here, the case a console wait cannot
// serve. The reader takes the handle at its first use, so the pipe is put in
// place before the first read and the cases run in order in one test.
#include "platform/console_input.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <string>

namespace zc::platform {
namespace {

TEST(WinConsoleInput, PipeInputTimesOutThenComesInPiecesThenEnds) {
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
  ASSERT_TRUE(SetStdHandle(STD_INPUT_HANDLE, read_end));
  char buf[5];

  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(read_console_input(buf, sizeof buf, 100), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(90));

  const std::string text = "status\r\nquit\r\n";
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(write_end, text.data(), DWORD(text.size()), &written, nullptr));
  std::string got;
  for (int i = 0; i < 10 && got.size() < text.size(); ++i) {
    const long n = read_console_input(buf, sizeof buf, 2000);
    ASSERT_GT(n, 0);
    ASSERT_LE(n, 5);
    got.append(buf, size_t(n));
  }
  EXPECT_EQ(got, text);

  CloseHandle(write_end);
  EXPECT_EQ(read_console_input(buf, sizeof buf, 2000), -1);
  EXPECT_EQ(read_console_input(buf, sizeof buf, 0), -1);  // and stays at the end
}

}  // namespace
}  // namespace zc::platform
