#include "log/debug_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::mutex g_lines_mutex;
std::vector<std::string> g_lines;
// Has its own lock because one test logs from four threads with the log's mutex closed.
void collect(const char* line) {
  std::lock_guard<std::mutex> lock(g_lines_mutex);
  g_lines.emplace_back(line);
}

struct Log : ::testing::Test {
  void SetUp() override {
    g_lines.clear();
    zc::log::open_mutex();
    zc::log::set_callback(&collect);
    zc::log::set_mode(zc::log::kModeCallback);
  }
  void TearDown() override {
    zc::log::set_mode(zc::log::kModeConsole);
    zc::log::set_callback(nullptr);
    zc::log::close_mutex();
  }
};

TEST_F(Log, ConsoleLineHasThreadTimeAndOneNewline) {
  zc::log::set_mode(zc::log::kModeConsole);
  const std::regex shape("TID[0-9a-f]{4,} [0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9]{3} abc\n");
  // Text with and without its own newline must give the same line, ending in exactly one.
  for (const char* text : {"abc", "abc\n"}) {
    testing::internal::CaptureStdout();
    debug_log("%s", text);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(std::regex_match(out, shape)) << out;
  }
}

TEST_F(Log, LongTextIsCutTo4095BytesEndingInNewline) {
  const std::string text(5000, 'x');
  debug_log("%s", text.c_str());
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0], std::string(4094, 'x') + "\n");

  zc::log::set_mode(zc::log::kModeConsole);
  testing::internal::CaptureStdout();
  debug_log("%s", text.c_str());
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_GT(out.size(), 4095u);
  // The thread and time prefix is not counted in the limit, so only the last 4095 bytes are
  // compared.
  EXPECT_EQ(out.substr(out.size() - 4095), std::string(4094, 'x') + "\n");
}

TEST_F(Log, EmptyTextBecomesANewline) {
  debug_log("%s", "");
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0], "\n");
}

// The line ends at a NUL the format wrote, and still ends in its newline.
TEST_F(Log, TextIsCutAtAFormattedNulCharacter) {
  debug_log("ab%cde", 0);
  debug_log("%c", 0);
  ASSERT_EQ(g_lines.size(), 2u);
  EXPECT_EQ(g_lines[0], "ab\n");
  EXPECT_EQ(g_lines[1], "\n");
}

TEST_F(Log, ModesThatWriteNothing) {
  for (int mode : {0, 7, -1}) {
    zc::log::set_mode(mode);
    testing::internal::CaptureStdout();
    debug_log("abc %d", mode);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  }
  EXPECT_TRUE(g_lines.empty());

  zc::log::set_mode(zc::log::kModeCallback);  // callback mode without a callback
  zc::log::set_callback(nullptr);
  testing::internal::CaptureStdout();
  debug_log("abc");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// Blocks inside the callback (so under the log lock) until released.
std::promise<void>* g_entered;
std::shared_future<void> g_release;
void blocking_callback(const char*) {
  // A second set_value() on the same promise would throw, so this callback may run only once per
  // test.
  g_entered->set_value();
  g_release.wait();
}

TEST_F(Log, ModeOffTakesNoLockAndOtherThreadsWaitForTheCallback) {
  std::promise<void> entered, release;
  g_entered = &entered;
  g_release = release.get_future().share();
  zc::log::set_callback(&blocking_callback);
  std::thread holder([] { debug_log("held"); });
  entered.get_future().wait();

  zc::log::set_mode(zc::log::kModeOff);
  debug_log("returns although the lock is held");  // would hang if it took the lock

  zc::log::set_mode(zc::log::kModeCallback);
  // The holder is already inside blocking_callback, so the swap affects only later lines; the
  // waiter's goes to collect().
  zc::log::set_callback(&collect);
  auto waiter = std::async(std::launch::async, [] { debug_log("after the holder"); });
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  release.set_value();
  holder.join();
  waiter.get();
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0], "after the holder\n");
}

int g_depth = 0;
void relogging_callback(const char* line) {
  collect(line);
  // The outer call sees depth 0 and logs once more; the nested call sees 1 and stops the
  // recursion.
  if (g_depth++ == 0) debug_log("nested");
}

TEST_F(Log, CallbackMayLogAgainOnItsOwnThread) {
  g_depth = 0;
  zc::log::set_callback(&relogging_callback);
  debug_log("outer");
  ASSERT_EQ(g_lines.size(), 2u);
  EXPECT_EQ(g_lines[0], "outer\n");
  EXPECT_EQ(g_lines[1], "nested\n");
}

TEST_F(Log, LinesStayWholeWithAndWithoutTheMutex) {
  for (bool open : {true, false}) {
    g_lines.clear();
    // SetUp() has already opened the mutex and TearDown() closes it again after the second pass,
    // so both calls have to bear repeating.
    open ? zc::log::open_mutex() : zc::log::close_mutex();
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
      writers.emplace_back([t] {
        for (int i = 0; i < 200; ++i) debug_log("writer %d line %d", t, i);
      });
    for (auto& w : writers) w.join();
    ASSERT_EQ(g_lines.size(), 800u);
    for (const auto& l : g_lines)
      EXPECT_TRUE(std::regex_match(l, std::regex("writer \\d line \\d+\n"))) << l;
  }
}

}  // namespace
