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

namespace zc::testing {

class ToolProcess {
 public:
  using Clock = std::chrono::steady_clock;

  bool start(const std::string& bin, const std::vector<std::string>& args) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    std::vector<std::string> argv_s = {bin};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      std::vector<char*> argv;
      for (auto& a : argv_s) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    stdout_ = out[0];
    return pid_ > 0;
  }

  // The first line starting with `prefix` within `timeout_ms`.
  std::optional<std::string> wait_line(const std::string& prefix, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      for (const auto& l : lines_)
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

  ~ToolProcess() {
    stop();
    if (stdout_ >= 0) close(stdout_);
  }

  const std::vector<std::string>& lines() const { return lines_; }

 private:
  bool read_more(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || stdout_ < 0) return false;
    pollfd p{stdout_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[4096];
    const ssize_t n = read(stdout_, buf, sizeof buf);
    if (n <= 0) {
      close(stdout_);
      stdout_ = -1;
      return false;
    }
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        lines_.push_back(partial_);
        partial_.clear();
      } else {
        partial_ += buf[i];
      }
    }
    return true;
  }

  pid_t pid_ = 0;
  int stdout_ = -1;
  std::string partial_;
  std::vector<std::string> lines_;
};

}  // namespace zc::testing
