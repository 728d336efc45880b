// Starts zelkora-host with pipes on its standard input and output, waits for
// its key=value lines and stops it by PID. Every wait is bounded.
#pragma once

#include <gtest/gtest.h>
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

#include "support/child_process.h"

namespace zc::testing {

// The key=value tokens of one line.
inline std::map<std::string, std::string> fields_of(const std::string& line) {
  std::map<std::string, std::string> out;
  std::istringstream in(line);
  for (std::string kv; in >> kv;) {
    const size_t eq = kv.find('=');
    if (eq != std::string::npos) out[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return out;
}

class HostProcess {
 public:
  using Clock = std::chrono::steady_clock;

  bool start(const std::vector<std::string>& args) {
    std::vector<std::string> argv_s = {ZC_HOST_BIN};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    ChildPipes pipes;
    pid_ = spawn_child(argv_s, pipes, true, true);
    stdin_ = pipes.in;
    out_.reset(pipes.out);
    stderr_ = pipes.err;
    return pid_ > 0;
  }

  void send(const std::string& command) {
    const std::string l = command + "\n";
    if (stdin_ >= 0 && write(stdin_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) {
    }
  }

  // The next line (kept in lines()) that starts with `prefix` and holds every
  // `want` key=value, within `timeout_ms`.
  std::optional<std::string> wait_for(const std::string& prefix, int timeout_ms,
                                      const std::map<std::string, std::string>& want = {}) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      while (next_ < out_.lines().size()) {
        const std::string& l = out_.lines()[next_++];
        if (l.rfind(prefix, 0) != 0) continue;
        const auto f = fields_of(l);
        bool all = true;
        for (const auto& [k, v] : want) {
          const auto it = f.find(k);
          all = all && it != f.end() && it->second == v;
        }
        if (all) return l;
      }
      if (!read_more(deadline)) return std::nullopt;
    }
  }

  // Where the next wait_for starts; rewind() lets later waits see lines that
  // an earlier wait read past (events of one phase come in no fixed order).
  size_t mark() const { return next_; }
  void rewind(size_t mark) { next_ = mark < next_ ? mark : next_; }

  // Reads what is there for `ms` milliseconds.
  void drain(int ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (read_more(deadline)) {
    }
  }

  // Exit status within `timeout_ms` (the host was told to quit or failed), else -1.
  int wait_exit(int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (pid_ > 0) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        read_more(Clock::now() + std::chrono::milliseconds(100));
        read_stderr();
        // A sanitizer report in a host fails the test that ran it.
        if (stderr_text_.find("Sanitizer") != std::string::npos ||
            stderr_text_.find("runtime error") != std::string::npos)
          ADD_FAILURE() << "zelkora-host reported:\n" << stderr_text_;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (Clock::now() > deadline) return -1;
      read_more(Clock::now() + std::chrono::milliseconds(20));
    }
    return -1;
  }

  int quit(int timeout_ms = 10000) {
    send("quit");
    const int r = wait_exit(timeout_ms);
    if (r == -1) kill_now();
    return r;
  }

  // Ends the host's standard input, as a service manager or `&` does.
  void close_stdin() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }

  void signal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
  }

  void kill_now() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
    pid_ = 0;
  }

  ~HostProcess() {
    if (pid_ > 0 && stdin_ >= 0) {
      quit(5000);
    } else if (pid_ > 0) {
      signal(SIGTERM);
      if (wait_exit(5000) == -1) kill_now();
    }
    for (int fd : {stdin_, stderr_})
      if (fd >= 0) close(fd);
  }

  const std::vector<std::string>& lines() const { return out_.lines(); }
  std::string all_output() const {
    std::string s;
    for (const auto& l : out_.lines()) s += l + "\n";
    return s;
  }
  const std::string& error_text() const { return stderr_text_; }

 private:
  bool read_more(Clock::time_point deadline) { return out_.read_more(deadline); }
  void read_stderr() {
    char buf[4096];
    for (;;) {
      pollfd p{stderr_, POLLIN, 0};
      if (stderr_ < 0 || poll(&p, 1, 50) <= 0) return;
      const ssize_t n = read(stderr_, buf, sizeof buf);
      if (n <= 0) return;
      stderr_text_.append(buf, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = 0;
  int stdin_ = -1, stderr_ = -1;
  LineReader out_;
  size_t next_ = 0;
  std::string stderr_text_;
};

}  // namespace zc::testing
