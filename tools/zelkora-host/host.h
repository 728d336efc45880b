// The host's session: one login job at a time on the main thread, commands
// from standard input on their own thread, and a watcher that prints what
// changed in the library's state.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "tools/zelkora-host/options.h"

namespace zc::host {

// One line to standard output, whole and flushed, from any thread.
void print_line(const std::string& line);
// A text as one key=value token: '%', spaces and control bytes percent-encoded.
std::string token(const std::string& text);

class Host {
 public:
  explicit Host(Options options) : opt_(std::move(options)) {}
  // Runs until `quit` or SIGINT/SIGTERM (the end of standard input only ends
  // the commands); returns the exit status.
  int run();

 private:
  enum class Job { kLogin, kLogoff, kStop };
  bool login();
  void post();
  void command_loop();
  void stop_loop();
  bool command(const std::string& line);
  void watch_loop();
  void watch_once();
  void print_machines();
  void print_apps();
  void push(Job job);

  Options opt_;
  std::atomic<bool> quit_{false};
  std::atomic<bool> stop_requested_{false};
  std::mutex jobs_lock_;
  std::condition_variable jobs_cv_;
  std::deque<Job> jobs_;

  // Watcher state (watch thread only).
  int last_status_ = -100;
  struct MachineSeen {
    std::string name;
    uint32_t state = 0;
    std::string peer;
    bool operator==(const MachineSeen&) const = default;
  };
  std::map<uint64_t, MachineSeen> machines_;
  std::string version_;
  std::string apps_;
};

}  // namespace zc::host
