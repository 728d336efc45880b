// The transfer server's TCP side on Boost.Asio: accepts connections, frames
// messages (at most 2048 bytes; anything else closes the connection) and
// carries out TsCore's outbox. Runs on the caller's io_context.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "asio.h"
#include "ts_core.h"

namespace zc::devcloud {

class TsServer {
 public:
  TsServer(boost::asio::io_context& io, TsCore& core)
      : io_(io), core_(core), acceptor_(io), timer_(io) {}

  bool start(const std::string& host, uint16_t port, std::string& error);
  uint16_t port() const { return port_; }
  void stop();
  // Runs a core operation on the I/O thread's terms: call from that thread only.
  void flush_outbox();

 private:
  struct Session;
  void accept();
  void arm_timer();
  void read(std::shared_ptr<Session> s);
  void write(std::shared_ptr<Session> s);
  void close(ConnId id);
  // A connection that failed or broke its framing: the core forgets it, then it is closed.
  void drop(ConnId id);

  boost::asio::io_context& io_;
  TsCore& core_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer timer_;
  std::map<ConnId, std::shared_ptr<Session>> sessions_;
  ConnId next_id_ = 1;
  uint16_t port_ = 0;
  bool stopped_ = false;
};

}  // namespace zc::devcloud
