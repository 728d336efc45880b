// The session-namespace fallback reaches the diagnostic log as one line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/debug_log.h"
#include "peer_process.h"
#include "platform/named_event.h"
#include "platform/win/kernel_object.h"

namespace zc::log {
namespace {

std::vector<std::string> g_lines;
void collect(const char* line) { g_lines.push_back(line); }

TEST(LogNoticeWin, GlobalNamespaceFallbackIsLoggedOnce) {
  g_lines.clear();
  set_callback(&collect);
  set_mode(kModeCallback);
  // The refusal has to be on before the event is constructed, because the namespace is chosen at
  // creation.
  platform::win::set_global_namespace_refused(true);
  const std::string name = test::unique_name("LoggedFallback");
  {
    platform::NamedEvent event(name);
    EXPECT_TRUE(event.valid());
  }
  platform::win::set_global_namespace_refused(false);
  // Logging is switched off and the callback removed before the assertions, so a failed ASSERT,
  // which returns at once, leaves no hook behind for later tests.
  set_mode(kModeOff);
  set_callback(nullptr);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0], "CreateEventA Global\\" + name +
                            " refused (error 5): using the session namespace instead\n");
}

}  // namespace
}  // namespace zc::log
