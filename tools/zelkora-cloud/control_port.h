// The control port: a loopback-only TCP listener, one command line in and one
// reply line out at a time. Runs on the caller's io_context.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "asio.h"

namespace zc::devcloud {

class ControlPort {
 public:
  using Handler = std::function<std::string(const std::string& line)>;
  ControlPort(boost::asio::io_context& io, Handler handler)
      : acceptor_(io), handler_(std::move(handler)) {}

  bool start(uint16_t port, std::string& error);  // binds 127.0.0.1
  uint16_t port() const { return port_; }
  void stop();

 private:
  struct Session;
  void accept();
  void read(std::shared_ptr<Session> s);

  boost::asio::ip::tcp::acceptor acceptor_;
  Handler handler_;
  uint16_t port_ = 0;
  bool stopped_ = false;
};

}  // namespace zc::devcloud
