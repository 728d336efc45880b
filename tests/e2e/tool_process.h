// Runs a helper tool (zelkora-echo, zelkora-probe) with its standard output on
// a pipe and stops it by PID. Every wait is bounded.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace zc::testing {

class ToolProcess {
 public:
  using Clock = std::chrono::steady_clock;

  bool start(const std::string& bin, const std::vector<std::string>& args) {
    std::vector<std::string> argv_s = {bin};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    ChildPipes pipes;
    pid_ = spawn_child(argv_s, pipes, false, false);
    out_.reset(pipes.out);
    return pid_ > 0;
  }

  // The first line starting with `prefix` within `timeout_ms`.
  std::optional<std::string> wait_line(const std::string& prefix, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      for (const auto& l : out_.lines())
        if (l.rfind(prefix, 0) == 0) return l;
      if (!read_more(deadline)) return std::nullopt;
    }
  }

  // Exit status within `timeout_ms`, calling `between` about every 50 ms
  // meanwhile (the caller drains its hosts there); -1 on timeout (killed).
  int wait_exit(int timeout_ms, const std::function<void()>& between = {}) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (pid_ > 0) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        read_more(Clock::now() + std::chrono::milliseconds(100));
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (Clock::now() > deadline) {
        stop();
        return -1;
      }
      if (between) between();
      read_more(Clock::now() + std::chrono::milliseconds(between ? 1 : 50));
    }
    return -1;
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status;
    for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) != pid_; ++i) usleep(20000);
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = 0;
  }

  ~ToolProcess() { stop(); }

  const std::vector<std::string>& lines() const { return out_.lines(); }

 private:
  bool read_more(Clock::time_point deadline) { return out_.read_more(deadline); }

  pid_t pid_ = 0;
  LineReader out_;
};

}  // namespace zc::testing
