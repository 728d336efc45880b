// How zelkora-host ends: not at the end of its standard input (a service or a
// background job has none), but on SIGINT/SIGTERM, logged off and finalised.
#include <signal.h>

#include <thread>

#include "e2e/session_fixture.h"

namespace zc::testing {
namespace {

class HostStopTest : public SessionE2E, public ::testing::WithParamInterface<int> {
 protected:
  // "online" or "offline" as the cloud lists the machine of `finger`, else "".
  std::string cloud_state(const std::string& finger) {
    const std::string list = cloud_.control("list");
    const size_t at = list.find("/" + finger + "/");
    if (at == std::string::npos) return "";
    const size_t start = list.rfind('/', at - 1);
    return list.substr(start + 1, at - start - 1);
  }
};

TEST_P(HostStopTest, StaysLoggedInAfterStdinEndsAndLogsOffOnTheSignal) {
  HostProcess host;
  start_logged_in(host, host_args(dir_.path() + "c", 2, "cli01", "Laptop"));
  host.close_stdin();
  // Well past the time the host used to need to notice the end and quit.
  EXPECT_EQ(host.wait_exit(2000), -1) << "host quit at the end of its input\n"
                                      << host.all_output() << host.error_text();
  EXPECT_EQ(cloud_state("cli01"), "online");
  host.signal(GetParam());
  EXPECT_TRUE(host.wait_for("event=stop", 5000)) << host.all_output();
  EXPECT_TRUE(host.wait_for("event=logoff", 5000)) << host.all_output();
  EXPECT_EQ(host.wait_exit(10000), 0) << host.all_output() << host.error_text();
  // The cloud learnt of the logoff: it did not have to time the machine out.
  for (int i = 0; i < 50 && cloud_state("cli01") != "offline"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(cloud_state("cli01"), "offline") << cloud_.control("list");
}

INSTANTIATE_TEST_SUITE_P(Signals, HostStopTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& p) { return p.param == SIGTERM ? "Term" : "Int"; });

// A signal while the login still waits for a silent dispatcher ends it at
// once, with exit 0: the stop was asked for.
TEST_F(SessionE2E, SignalDuringTheLoginEndsItPromptly) {
  ASSERT_EQ(cloud_.control("silence dispatcher on").rfind("ok", 0), 0u);
  HostProcess host;
  ASSERT_TRUE(host.start(host_args(dir_.path() + "c", 2, "cli01", "Laptop")));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  host.signal(SIGTERM);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(host.wait_exit(5000), 0) << host.all_output() << host.error_text();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
}

}  // namespace
}  // namespace zc::testing
