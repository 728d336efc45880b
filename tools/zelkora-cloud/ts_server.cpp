#include "ts_server.h"

#include <chrono>
#include <deque>
#include <vector>

#include "frame_assembler.h"
#include "protocol/msg_ts.h"

namespace zc::devcloud {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

struct TsServer::Session {
  explicit Session(tcp::socket s) : socket(std::move(s)) {}
  ConnId id = 0;
  tcp::socket socket;
  std::string source;
  std::array<uint8_t, 4096> buf{};
  FrameAssembler frames{protocol::kTsMaxMessage};
  std::deque<std::vector<uint8_t>> queue;
  bool writing = false;
  bool closed = false;
  // Not read from while a target of its messages has a full queue.
  bool paused = false;
  bool read_pending = false;
  ConnId paused_on = 0;
  Clock::time_point paused_since;
  // Senders waiting for this connection's queue to drain, and its last drain.
  std::vector<ConnId> waiters;
  Clock::time_point last_drain = Clock::now();
};

bool TsServer::start(const std::string& host, uint16_t port, std::string& error) {
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address_v4(host, ec);
  if (ec) {
    error = "bad transfer-server address " + host;
    return false;
  }
  tcp::endpoint ep(addr, port);
  acceptor_.open(ep.protocol(), ec);
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(64, ec);
  if (ec) {
    error = "cannot listen on TCP " + host + ":" + std::to_string(port) + ": " + ec.message();
    return false;
  }
  // Read back from the socket, so port 0 yields the number the system picked.
  port_ = acceptor_.local_endpoint().port();
  accept();
  arm_timer();
  return true;
}

void TsServer::stop() {
  stopped_ = true;
  boost::system::error_code ec;
  acceptor_.close(ec);
  timer_.cancel();
  accept_timer_.cancel();
  for (auto& [id, s] : sessions_) {
    // Pending callbacks still hold their sessions after the map is cleared; the flag makes them
    // return without calling the core.
    s->closed = true;
    s->socket.close(ec);
  }
  sessions_.clear();
}

void TsServer::accept() {
  acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket sock) {
    if (stopped_) return;
    if (ec) {
      // Out of descriptors (or any other failure): the oldest connection that has
      // not logged in makes room; with none to shed, try again a little later.
      refusals_.refused("transfer-server accept", "the listener", ec.message());
      if (shed_oldest_unauthenticated("connection before login (out of descriptors)")) {
        accept();
        return;
      }
      accept_timer_.expires_after(std::chrono::milliseconds(kAcceptBackoffMs));
      accept_timer_.async_wait([this](boost::system::error_code tec) {
        if (!tec && !stopped_) accept();
      });
      return;
    }
    boost::system::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    auto s = std::make_shared<Session>(std::move(sock));
    s->id = next_id_++;
    const auto peer = s->socket.remote_endpoint(ignored);
    s->source = ignored ? std::string("?") : peer.address().to_string();
    // Counted before core_.connected() adds the newcomer: with 256 waiting, one is shed and the
    // new one brings the count back to 256.
    if (core_.unauthenticated() >= kMaxUnauthenticated) {
      shed_oldest_unauthenticated("connection before login beyond the limit");
    }
    // Registered before flush_outbox(), which skips ids it cannot find and would lose the
    // challenge queued by connected().
    sessions_[s->id] = s;
    core_.connected(s->id);
    read(s);
    flush_outbox();
    accept();
  });
}

bool TsServer::shed_oldest_unauthenticated(const char* why) {
  const auto id = core_.oldest_unauthenticated();
  if (!id) return false;
  // The source has to be read before drop() removes the session.
  auto it = sessions_.find(*id);
  refusals_.refused(why, it != sessions_.end() ? it->second->source : std::string("?"));
  drop(*id);
  flush_outbox();
  return true;
}

void TsServer::arm_timer() {
  timer_.expires_after(std::chrono::seconds(1));
  timer_.async_wait([this](boost::system::error_code ec) {
    if (ec || stopped_) return;
    core_.tick();
    flush_outbox();
    check_paused();
    arm_timer();
  });
}

void TsServer::read(std::shared_ptr<Session> s) {
  s->read_pending = true;
  s->socket.async_read_some(asio::buffer(s->buf),
                            [this, s](boost::system::error_code ec, size_t n) {
                              s->read_pending = false;
                              if (s->closed) return;
                              if (ec) {
                                drop(s->id);
                                flush_outbox();
                                return;
                              }
                              s->frames.feed({s->buf.data(), n});
                              std::vector<uint8_t> msg;
                              while (!s->closed && s->frames.next(msg)) core_.received(s->id, msg);
                              if (s->frames.broken() && !s->closed) {
                                drop(s->id);
                              }
                              flush_outbox(s->id);
                              if (!s->closed && !s->paused) read(s);
                            });
}

void TsServer::flush_outbox(ConnId from) {
  Outbox o = core_.take_outbox();
  for (auto& send : o.sends) {
    auto it = sessions_.find(send.conn);
    if (it == sessions_.end()) continue;
    Session& target = *it->second;
    if (target.queue.size() >= kMaxQueued) {
      // Only the messages of reads already made get here (their senders are
      // paused): dropped rather than hoarded, and the target stays.
      refusals_.refused("transfer-server queue full, message dropped", target.source);
      continue;
    }
    target.queue.push_back(std::move(send.bytes));
    if (from != 0 && from != send.conn && target.queue.size() >= kPauseQueued) pause(from, target);
    if (!target.writing) write(it->second);
  }
  for (ConnId id : o.closes) close(id);
}

// The sender is read from again once the target drained (or after at most kMaxPauseMs).
void TsServer::pause(ConnId sender, Session& target) {
  auto it = sessions_.find(sender);
  if (it == sessions_.end() || it->second->paused) return;
  Session& s = *it->second;
  s.paused = true;
  s.paused_on = target.id;
  s.paused_since = Clock::now();
  target.waiters.push_back(sender);
}

void TsServer::resume(ConnId sender) {
  auto it = sessions_.find(sender);
  if (it == sessions_.end() || !it->second->paused) return;
  auto s = it->second;
  s->paused = false;
  s->paused_on = 0;
  if (!s->closed && !s->read_pending) read(s);
}

void TsServer::resume_waiters(Session& target) {
  std::vector<ConnId> waiters;
  waiters.swap(target.waiters);
  for (ConnId w : waiters) resume(w);
}

// A sender is paused at most kMaxPauseMs; a target that drained nothing for
// that long is dropped as one that stopped reading.
void TsServer::check_paused() {
  const auto now = Clock::now();
  const auto limit = std::chrono::milliseconds(kMaxPauseMs);
  std::vector<ConnId> overdue;
  for (const auto& [id, s] : sessions_)
    if (s->paused && now - s->paused_since >= limit) overdue.push_back(id);
  for (ConnId id : overdue) {
    auto it = sessions_.find(id);
    if (it == sessions_.end() || !it->second->paused) continue;
    auto t = sessions_.find(it->second->paused_on);
    if (t != sessions_.end() && now - t->second->last_drain >= limit && !t->second->queue.empty()) {
      refusals_.refused("transfer-server target drains nothing", t->second->source);
      drop(t->second->id);
    }
    resume(id);
  }
  flush_outbox();
}

void TsServer::write(std::shared_ptr<Session> s) {
  if (s->closed || s->queue.empty()) {
    s->writing = false;
    return;
  }
  s->writing = true;
  asio::async_write(s->socket, asio::buffer(s->queue.front()),
                    [this, s](boost::system::error_code ec, size_t) {
                      if (s->closed) return;
                      if (ec) {
                        drop(s->id);
                        flush_outbox();
                        return;
                      }
                      s->queue.pop_front();
                      s->last_drain = Clock::now();
                      if (!s->waiters.empty() && s->queue.size() <= kResumeQueued)
                        resume_waiters(*s);
                      write(s);
                    });
}

void TsServer::drop(ConnId id) {
  // disconnected() leaves no close request for this id in the outbox, so the socket has to be
  // closed here.
  core_.disconnected(id);
  close(id);
}

void TsServer::close(ConnId id) {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  auto s = it->second;
  sessions_.erase(it);
  // What was queued before the close (a PEER_CLOSE, say) is dropped with the socket.
  s->closed = true;
  resume_waiters(*s);
  boost::system::error_code ec;
  s->socket.shutdown(tcp::socket::shutdown_both, ec);
  s->socket.close(ec);
}

}  // namespace zc::devcloud
