// The control port: a loopback-only TCP listener, one command line in and one
// reply line out at a time. Runs on the caller's io_context.
//
// Sessions are few and short-lived by nature: one that sends nothing for a
// while is closed, and beyond the cap the oldest one makes room, so idle
// connections cannot starve the process of descriptors.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "asio.h"
#include "refusal_log.h"

namespace zc::devcloud {

class ControlPort {
 public:
  using Handler = std::function<std::string(const std::string& line)>;
  // Called when accepting fails (out of descriptors): true when it freed one elsewhere.
  using Exhausted = std::function<bool()>;

  struct Limits {
    size_t max_sessions;
    std::chrono::milliseconds idle;
    std::chrono::milliseconds accept_backoff;
  };
  static constexpr Limits kDefaultLimits{32, std::chrono::milliseconds(30000),
                                         std::chrono::milliseconds(100)};

  ControlPort(boost::asio::io_context& io, Handler handler, Exhausted exhausted = {},
              Limits limits = kDefaultLimits)
      : io_(io),
        acceptor_(io),
        accept_timer_(io),
        handler_(std::move(handler)),
        exhausted_(std::move(exhausted)),
        limits_(limits) {}

  bool start(uint16_t port, std::string& error);  // binds 127.0.0.1
  uint16_t port() const { return port_; }
  void stop();
  size_t sessions() const { return sessions_.size(); }

 private:
  struct Session;
  void accept();
  void read(std::shared_ptr<Session> s);
  void arm_idle(std::shared_ptr<Session> s);
  void close(uint64_t id);

  boost::asio::io_context& io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer accept_timer_;
  Handler handler_;
  Exhausted exhausted_;
  Limits limits_;
  std::map<uint64_t, std::shared_ptr<Session>> sessions_;  // by id: oldest first
  uint64_t next_id_ = 1;
  uint16_t port_ = 0;
  bool stopped_ = false;
  RefusalLog refusals_;
};

}  // namespace zc::devcloud
