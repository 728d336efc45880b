// Starts zelkora-cloud on free loopback ports, reads its ready line, and stops
// it by PID; plus a control-port client. Every wait is bounded.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zc::testing {

// Runs the cloud binary as a child process and sends commands to its control port. start() asks
// for port 0 everywhere, then learns the real addresses from the child's ready line, so the
// address accessors and control() are useful only after it returned true. stop() and alive() share
// pid_, which is positive only while there is a child to reap. The destructor calls stop(), so a
// child does not outlive its object.
struct HostPort {
  std::string host;
  uint16_t port = 0;
};

inline std::optional<HostPort> host_port(const std::string& s) {
  const size_t colon = s.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  return HostPort{s.substr(0, colon), static_cast<uint16_t>(std::stoi(s.substr(colon + 1)))};
}

// Reads one line from `fd` within `timeout_ms`; false on time-out or end of stream.
inline bool read_line(int fd, std::string& line, int timeout_ms) {
  line.clear();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Recomputed on each pass, so the time-out covers the whole line and not each character.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char c;
    // Reads byte by byte so that nothing after the newline is taken from the descriptor.
    if (read(fd, &c, 1) != 1) return false;
    if (c == '\n') return true;
    line += c;
    if (line.size() > 65536) return false;
  }
}

class CloudProcess {
 public:
  // Starts the cloud with the given extra arguments; false when it is not ready in time.
  bool start(const std::vector<std::string>& extra = {}, int servers = 1) {
    std::vector<std::string> args = {ZC_CLOUD_BIN,
                                     "--accounts",
                                     ZC_EXAMPLE_ACCOUNTS,
                                     "--dispatcher-port",
                                     "0",
                                     "--ts-port",
                                     "0",
                                     "--control-port",
                                     "0",
                                     "--server-ports"};
    std::string ports = "0";
    for (int i = 1; i < servers; ++i) ports += ",0";
    args.push_back(ports);
    args.insert(args.end(), extra.begin(), extra.end());
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    const auto t0 = std::chrono::steady_clock::now();
    pid_ = fork();
    if (pid_ == 0) {
      if (max_fds_ > 0) {
        const rlimit lim{static_cast<rlim_t>(max_fds_), static_cast<rlim_t>(max_fds_)};
        setrlimit(RLIMIT_NOFILE, &lim);
      }
      dup2(out[1], 1);
      if (!stderr_path_.empty()) {
        const int err = open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (err >= 0) dup2(err, 2);
      }
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    stdout_ = out[0];
    if (pid_ < 0) return false;
    std::string line;
    if (!read_line(stdout_, line, 10000) || line.rfind("ready ", 0) != 0) return false;
    startup_ms_ =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    std::istringstream in(line.substr(6));
    for (std::string kv; in >> kv;) {
      const size_t eq = kv.find('=');
      if (eq != std::string::npos) fields_[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    dispatcher_ = *host_port(fields_["dispatcher"]);
    std::stringstream s(fields_["servers"]);
    for (std::string hp; std::getline(s, hp, ',');) servers_.push_back(*host_port(hp));
    ts_ = *host_port(fields_["ts"]);
    control_ = *host_port(fields_["control"]);
    return true;
  }

  // SIGTERM, then SIGKILL after 5 s; returns the exit status (or -1).
  int stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 500; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        close(stdout_);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = 0;
    close(stdout_);
    return -1;
  }
  // A process that ended (a crash, say) is reaped here and no longer alive.
  bool alive() const {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
    pid_ = 0;
    return false;
  }
  // Descriptor limit of the next start (0: inherited).
  void set_max_fds(int n) { max_fds_ = n; }
  // The next start writes its standard error (the refusal log) to this file
  // instead of the test's.
  void set_stderr_path(const std::string& path) { stderr_path_ = path; }
  pid_t pid() const { return pid_; }
  // Resident set size in KiB (from /proc), or -1.
  long rss_kb() const {
    FILE* f = fopen(("/proc/" + std::to_string(pid_) + "/status").c_str(), "r");
    if (!f) return -1;
    char line[256];
    long kb = -1;
    while (fgets(line, sizeof line, f)) {
      if (sscanf(line, "VmRSS: %ld kB", &kb) == 1) break;
    }
    fclose(f);
    return kb;
  }
  const HostPort& control_port() const { return control_; }
  ~CloudProcess() { stop(); }

  // One control command; the reply line, or "" on failure.
  std::string control(const std::string& line) const {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(control_.port);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    std::string reply;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      const std::string l = line + "\n";
      // The newline ends the command; the reply has 5 seconds to arrive.
      if (write(fd, l.data(), l.size()) == static_cast<ssize_t>(l.size()))
        read_line(fd, reply, 5000);
    }
    close(fd);
    return reply;
  }

  const HostPort& dispatcher() const { return dispatcher_; }
  const std::vector<HostPort>& servers() const { return servers_; }
  const HostPort& ts() const { return ts_; }
  long startup_ms() const { return startup_ms_; }

 private:
  mutable pid_t pid_ = 0;
  int max_fds_ = 0;
  std::string stderr_path_;
  int stdout_ = -1;
  long startup_ms_ = 0;
  std::map<std::string, std::string> fields_;
  HostPort dispatcher_, ts_, control_;
  std::vector<HostPort> servers_;
};

}  // namespace zc::testing
