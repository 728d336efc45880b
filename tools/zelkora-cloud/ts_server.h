// The transfer server's TCP side on Boost.Asio: accepts connections, frames
// messages (at most 2048 bytes; anything else closes the connection) and
// carries out TsCore's outbox. Runs on the caller's io_context.
//
// Connections that have not logged in cost a descriptor each: they are capped,
// and when descriptors run out the oldest of them goes first while accepting
// backs off instead of retrying at once.
//
// One sender's burst must not push another machine off: a sender whose target
// holds kPauseQueued messages is not read from until the target's queue is
// down to kResumeQueued, for at most kMaxPauseMs; a target that drained
// nothing for that long is dropped.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "asio.h"
#include "refusal_log.h"
#include "ts_core.h"

namespace zc::devcloud {

class TsServer {
 public:
  static constexpr size_t kMaxUnauthenticated = 256;
  static constexpr int kAcceptBackoffMs = 100;
  // Queued messages (of at most 2048 bytes) per connection.
  static constexpr size_t kPauseQueued = 1024;
  static constexpr size_t kResumeQueued = 256;
  static constexpr size_t kMaxQueued = 4096;
  static constexpr int kMaxPauseMs = 10000;

  TsServer(boost::asio::io_context& io, TsCore& core)
      : io_(io), core_(core), acceptor_(io), timer_(io), accept_timer_(io) {}

  bool start(const std::string& host, uint16_t port, std::string& error);
  uint16_t port() const { return port_; }
  void stop();
  // Runs a core operation on the I/O thread's terms: call from that thread only.
  // `from` is the connection whose messages made the sends (0: the server's own).
  void flush_outbox(ConnId from = 0);
  // Closes the oldest connection that has not logged in (descriptors ran out
  // elsewhere, too); false when there is none. I/O thread only.
  bool shed_oldest_unauthenticated(const char* why);

 private:
  struct Session;
  void accept();
  void arm_timer();
  void read(std::shared_ptr<Session> s);
  void write(std::shared_ptr<Session> s);
  void close(ConnId id);
  void pause(ConnId sender, Session& target);
  void resume(ConnId sender);
  void resume_waiters(Session& target);
  void check_paused();
  // A connection that failed or broke its framing: the core forgets it, then it is closed.
  void drop(ConnId id);

  boost::asio::io_context& io_;
  TsCore& core_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer timer_;
  boost::asio::steady_timer accept_timer_;
  RefusalLog refusals_;
  std::map<ConnId, std::shared_ptr<Session>> sessions_;
  ConnId next_id_ = 1;
  uint16_t port_ = 0;
  bool stopped_ = false;
};

}  // namespace zc::devcloud
