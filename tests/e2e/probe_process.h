// Runs zelkora-probe (the desktop-client stand-in) against a local port and
// collects its one result line. Several may run at once; every wait is bounded.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace zc::testing {

class ProbeProcess {
 public:
  using Clock = std::chrono::steady_clock;

  bool start(uint16_t port, const std::vector<std::string>& args) {
    std::vector<std::string> argv_s = {ZC_PROBE_BIN, "--port", std::to_string(port)};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    ChildPipes pipes;
    pid_ = spawn_child(argv_s, pipes, false, false);
    out_ = pipes.out;
    return pid_ > 0;
  }

  // Waits for the probe to end; its output ("" when it did not end in time,
  // then it is killed).
  std::string finish(int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (pid_ > 0) {
      read_some(20);
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        while (read_some(0)) {
        }
        break;
      }
      if (Clock::now() > deadline) {
        stop();
        return "";
      }
    }
    return text_;
  }

  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = 0;
      return false;
    }
    return true;
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
    pid_ = 0;
  }

  ~ProbeProcess() {
    stop();
    if (out_ >= 0) close(out_);
  }

 private:
  bool read_some(int wait_ms) {
    if (out_ < 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0) return false;
    char buf[1024];
    const ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) {
      close(out_);
      out_ = -1;
      return false;
    }
    text_.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::string text_;
};

}  // namespace zc::testing
