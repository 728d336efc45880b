// What the e2e process wrappers share: starting a program with its standard
// streams on pipes, and reading its output as lines with a bounded wait.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace zc::testing {

// The pipe ends the parent keeps; -1 for a stream that was not asked for.
struct ChildPipes {
  int in = -1, out = -1, err = -1;
};

// Starts argv[0] with argv; standard output always goes to a pipe, standard
// input and error only when asked. Returns the child's PID, or -1.
inline pid_t spawn_child(std::vector<std::string> argv_s, ChildPipes& pipes, bool with_stdin,
                         bool with_stderr) {
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) != 0) return -1;
  if ((with_stdin && pipe2(in, O_CLOEXEC) != 0) || (with_stderr && pipe2(err, O_CLOEXEC) != 0))
    return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    if (with_stdin) dup2(in[0], 0);
    dup2(out[1], 1);
    if (with_stderr) dup2(err[1], 2);
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  for (int fd : {in[0], out[1], err[1]})
    if (fd >= 0) close(fd);
  pipes = {in[1], out[0], err[0]};
  return pid;
}

// Splits what a child writes into lines.
class LineReader {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LineReader(int fd = -1) : fd_(fd) {}
  ~LineReader() {
    if (fd_ >= 0) close(fd_);
  }
  void reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

  // Reads once what arrives before `deadline`; false on time-out or end.
  bool read_more(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[4096];
    const ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) {
      close(fd_);
      fd_ = -1;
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

  const std::vector<std::string>& lines() const { return lines_; }

 private:
  int fd_;
  std::string partial_;
  std::vector<std::string> lines_;
};

}  // namespace zc::testing
