// Programs run by tests: starting one with its standard streams on pipes,
// reading its output as lines with a bounded wait, and stopping it by its PID.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <sstream>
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
  bool is_open() const { return fd_ >= 0; }

 private:
  int fd_;
  std::string partial_;
  std::vector<std::string> lines_;
};

// A helper program whose output is read a line at a time.
class ChildProcess {
 public:
  explicit ChildProcess(std::vector<std::string> argv) {
    ChildPipes pipes;
    pid_ = spawn_child(std::move(argv), pipes, false, false);
    out_.reset(pipes.out);
  }
  ~ChildProcess() { stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The next line of its output, or nothing after `timeout` or at its end.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
    const auto end = LineReader::Clock::now() + timeout;
    while (next_ >= out_.lines().size()) {
      if (out_.read_more(end)) continue;
      if (!out_.is_open() || LineReader::Clock::now() >= end) return std::nullopt;
    }
    return out_.lines()[next_++];
  }

  // Waits (bounded) for the exit; its status, or -1 when it did not end in time.
  int wait_exit(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0) {
      int status = 0;
      const pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() > end) return -1;
      usleep(10000);
    }
    return -1;
  }

  void signal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  LineReader out_;
  size_t next_ = 0;
};

// "a=1 b=x" into a map.
inline std::map<std::string, std::string> parse_keys(const std::string& line) {
  std::map<std::string, std::string> keys;
  std::istringstream in(line);
  std::string word;
  while (in >> word) {
    const size_t eq = word.find('=');
    if (eq != std::string::npos) keys[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return keys;
}

// The port of a "ready port=N" line, or 0.
inline int ready_port(ChildProcess& p, std::chrono::milliseconds timeout) {
  auto line = p.read_line(timeout);
  if (!line) return 0;
  auto keys = parse_keys(*line);
  return keys.count("port") ? std::stoi(keys["port"]) : 0;
}

}  // namespace zc::testing
