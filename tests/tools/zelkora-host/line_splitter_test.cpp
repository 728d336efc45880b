// The host's command lines: split at newlines across reads, with one line
// bounded so that input without newlines cannot grow without end.
#include "tools/zelkora-host/line_splitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zc::host {
namespace {

// Every item the splitter gives after each chunk: the line, or "!" for one
// reported too long.
std::vector<std::string> split(LineSplitter& s, const std::vector<std::string>& chunks) {
  std::vector<std::string> out;
  for (const std::string& c : chunks) {
    s.feed(c.data(), c.size());
    while (auto line = s.next()) out.push_back(line->too_long ? "!" : line->text);
  }
  return out;
}

TEST(LineSplitter, LinesSplitAcrossReadsComeWholeAndEmptyOnesToo) {
  LineSplitter s(8);
  EXPECT_EQ(split(s, {"sta", "tus\n\nqu", "it\nrest"}),
            (std::vector<std::string>{"status", "", "quit"}));
  EXPECT_EQ(split(s, {"\n"}), std::vector<std::string>{"rest"});
}

TEST(LineSplitter, OverLongLineIsReportedOnceAndDiscardedUpToItsNewline) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"exactly the bound", {"12345678\n"}, {"12345678"}},
      {"one byte over, in one read", {"123456789\nok\n"}, {"!", "ok"}},
      {"over without a newline yet", {"123456789"}, {"!"}},
      {"the rest of it in later reads", {"1234567890", "abcdefghij", "klm\nok\n"}, {"!", "ok"}},
      {"a line before it is kept", {"ok\n123456789abc", "\nnext\n"}, {"ok", "!", "next"}},
  };
  for (const Case& c : cases) {
    LineSplitter s(8);
    EXPECT_EQ(split(s, c.chunks), c.want) << c.name;
  }
}

TEST(LineSplitter, EndlessInputWithoutNewlineStaysBounded) {
  LineSplitter s(kMaxCommandLine);
  const std::string chunk(1024, 'x');
  int reports = 0;
  for (int i = 0; i < 1024; ++i) {  // 1 MiB
    s.feed(chunk.data(), chunk.size());
    while (auto line = s.next()) reports += line->too_long;
    ASSERT_LE(s.buffered(), kMaxCommandLine + chunk.size());
  }
  EXPECT_EQ(reports, 1);
  s.feed("\nquit\n", 6);
  auto line = s.next();
  ASSERT_TRUE(line);
  EXPECT_EQ(line->text, "quit");
}

}  // namespace
}  // namespace zc::host
