// The C examples of examples/, run as a host developer runs them, against the
// development cloud on loopback.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "e2e/session_fixture.h"

namespace zc::testing {
namespace {

// A started program and its standard output as lines.
class Program {
 public:
  explicit Program(const std::vector<std::string>& argv) {
    ChildPipes pipes;
    pid_ = spawn_child(argv, pipes, false, false);
    out_.reset(pipes.out);
  }
  ~Program() {
    // finish() sets pid_ to 0 once it has reaped the child. The guard matters because kill with 0
    // or -1 would signal a whole group of processes. A test that stops at a failed ASSERT leaves
    // its programs to this cleanup.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // The first line starting with `prefix` within `ms`.
  std::string wait_line(const std::string& prefix, int ms) {
    const auto deadline = LineReader::Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      // seen_ lives on between calls: lines passed over are not looked at again, and the next call
      // starts after the one returned. Waits must therefore follow the order in which the program
      // prints.
      for (; seen_ < out_.lines().size(); ++seen_)
        if (out_.lines()[seen_].rfind(prefix, 0) == 0) return out_.lines()[seen_++];
      if (!out_.read_more(deadline)) return "";
    }
  }
  // Exit status within `ms` after `sig` (0: no signal), -1 when still running.
  int finish(int sig, int ms) {
    if (sig) kill(pid_, sig);
    const auto deadline = LineReader::Clock::now() + std::chrono::milliseconds(ms);
    while (LineReader::Clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        // Output written just before the exit may still sit in the pipe; it is collected here so
        // that output() has it.
        while (out_.read_more(LineReader::Clock::now() + std::chrono::milliseconds(50))) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      // Reading between the checks paces the loop and keeps a talkative child from blocking on a
      // full pipe.
      out_.read_more(LineReader::Clock::now() + std::chrono::milliseconds(50));
    }
    return -1;
  }
  // Holds each line read so far, including those wait_line has passed; it reads nothing new
  // itself.
  std::string output() const {
    std::string s;
    for (const auto& l : out_.lines()) s += l + "\n";
    return s;
  }

 private:
  pid_t pid_ = -1;
  LineReader out_;
  size_t seen_ = 0;
};

// A missing key gives "", and so does the empty line that wait_line returns on a timeout, so one
// check for empty covers both.
std::string value(const std::string& line, const std::string& key) {
  const auto f = fields_of(line);
  return f.count(key) ? f.at(key) : "";
}

class ExamplesE2E : public SessionE2E {
 protected:
  void SetUp() override {
    SessionE2E::SetUp();
    // Set before a test starts its programs, since a child gets its environment at the start; the
    // 1 replaces an earlier value.
    setenv("ZELKORA_CLOUD", dispatcher().c_str(), 1);
  }
  std::string data_dir(const std::string& name) {
    std::filesystem::create_directories(dir_.path() + name);
    return dir_.path() + name + "/";
  }
};

TEST_F(ExamplesE2E, ListMachinesShowsTheAccountsServer) {
  HostProcess server;
  start_logged_in(server, host_args(dir_.path() + "s", 0, "srv01", "Alice Server"));
  Program list({ZC_EXAMPLE_LIST_MACHINES, data_dir("list"), "alice", "alice-secret", "127.0.0.1"});
  EXPECT_NE(list.wait_line("machine ", 15000).find("name=Alice Server"), std::string::npos)
      << list.output();
  // The prefix finds the line, then the whole line is compared, so a second listed machine would
  // fail here.
  EXPECT_EQ(list.wait_line("machines count=", 5000), "machines count=1") << list.output();
  EXPECT_EQ(list.finish(0, 10000), 0) << list.output();
}

// The agent publishes a desktop (an echo server stands in for it); the client
// example opens it and bytes go through the tunnel and back.
TEST_F(ExamplesE2E, AgentPublishesTheDesktopThatTheClientOpens) {
  Program echo({ZC_ECHO_BIN, "--address", "127.0.0.2"});
  const std::string rdp_port = value(echo.wait_line("event=listening", 5000), "port");
  ASSERT_FALSE(rdp_port.empty());
  Program agent({ZC_EXAMPLE_SERVER_AGENT, data_dir("agent"), "alice", "alice-secret", "agent01",
                 "Agent", rdp_port, "127.0.0.1"});
  // The client starts only after this line, because it looks for the machine the agent brings
  // online.
  ASSERT_EQ(agent.wait_line("online", 15000), "online status=6") << agent.output();
  Program client(
      {ZC_EXAMPLE_OPEN_DESKTOP, data_dir("client"), "alice", "alice-secret", "Agent", "127.0.0.1"});
  const std::string port = value(client.wait_line("desktop ", 30000), "port");
  ASSERT_FALSE(port.empty()) << client.output();
  Program probe({ZC_PROBE_BIN, "--port", port, "--bytes", "1048576", "--pings", "20"});
  // finish() comes before the look at the result, as it also gathers the last output.
  EXPECT_EQ(probe.finish(0, 30000), 0) << probe.output();
  EXPECT_EQ(value(probe.output(), "result"), "ok") << probe.output();
  // Exit 0 shows that the client handled SIGTERM; dying from it would give 143. It stops while the
  // agent is still up.
  EXPECT_EQ(client.finish(SIGTERM, 10000), 0) << client.output();
  EXPECT_EQ(agent.finish(SIGTERM, 10000), 0) << agent.output();
  EXPECT_NE(agent.output().find("logged off"), std::string::npos);
  echo.finish(SIGTERM, 5000);
}

}  // namespace
}  // namespace zc::testing
