/*
 * Serves line-based sessions on loopback through callbacks run by the caller's io_context. Each
 * session alternates one read with one write, so its buffer and reply have a single user at a
 * time. The map and the pending callbacks share ownership of a session; close takes it out of the
 * map and sets a flag that tells late callbacks to do nothing. No lock guards this state, so once
 * the io_context runs, calls must come from its thread.
 */
#include "control_port.h"

namespace zc::devcloud {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
// Used as the stream buffer's maximum size: async_read_until fails once the buffer is full without
// a newline.
constexpr size_t kMaxLine = 4096;
}  // namespace

struct ControlPort::Session {
  Session(tcp::socket s, asio::io_context& io) : socket(std::move(s)), buf(kMaxLine), idle(io) {}
  uint64_t id = 0;
  tcp::socket socket;
  asio::streambuf buf;
  std::string reply;
  asio::steady_timer idle;
  bool closed = false;
};

bool ControlPort::start(uint16_t port, std::string& error) {
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
  acceptor_.open(ep.protocol(), ec);
  // Each step runs only if the one before succeeded, so ec keeps the first failure for the
  // message.
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(16, ec);
  if (ec) {
    error = "cannot listen on control port " + std::to_string(port) + ": " + ec.message();
    return false;
  }
  // Port 0 lets the system choose, so the real number is read back from the socket.
  port_ = acceptor_.local_endpoint().port();
  accept();
  return true;
}

void ControlPort::stop() {
  // Set before the acceptor closes, so the aborted accept returns at once instead of logging a
  // refusal and retrying.
  stopped_ = true;
  boost::system::error_code ec;
  acceptor_.close(ec);
  accept_timer_.cancel();
  while (!sessions_.empty()) close(sessions_.begin()->first);
}

void ControlPort::accept() {
  acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket sock) {
    if (stopped_) return;
    if (ec) {
      refusals_.refused("control-port accept", "the listener", ec.message());
      // Retries at once only if a descriptor was freed; otherwise the timer spaces the attempts,
      // so a lasting failure does not spin.
      if (exhausted_ && exhausted_()) {
        accept();
        return;
      }
      accept_timer_.expires_after(limits_.accept_backoff);
      accept_timer_.async_wait([this](boost::system::error_code tec) {
        if (!tec && !stopped_) accept();
      });
      return;
    }
    if (sessions_.size() >= limits_.max_sessions) {
      refusals_.refused("control connection beyond the limit (the oldest was closed)", "127.0.0.1");
      // Ids only rise, so the map's first entry is the oldest session.
      close(sessions_.begin()->first);
    }
    auto s = std::make_shared<Session>(std::move(sock), io_);
    s->id = next_id_++;
    sessions_[s->id] = s;
    arm_idle(s);
    read(s);
    accept();
  });
}

void ControlPort::arm_idle(std::shared_ptr<Session> s) {
  // Setting a new expiry cancels the earlier wait, whose callback then gets an error and leaves
  // the session open.
  s->idle.expires_after(limits_.idle);
  s->idle.async_wait([this, s](boost::system::error_code ec) {
    if (!ec && !s->closed) close(s->id);
  });
}

void ControlPort::close(uint64_t id) {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  auto s = it->second;
  sessions_.erase(it);
  s->closed = true;
  s->idle.cancel();
  boost::system::error_code ec;
  s->socket.close(ec);
}

void ControlPort::read(std::shared_ptr<Session> s) {
  asio::async_read_until(s->socket, s->buf, '\n',
                         [this, s](boost::system::error_code ec, size_t n) {
                           if (s->closed || stopped_) return;
                           if (ec) {
                             close(s->id);  // a line over the limit ends the session too
                             return;
                           }
                           // n counts up to and including the newline. Bytes after it stay in the
                           // buffer for the next read, so several lines sent at once are answered
                           // in order.
                           std::string line(asio::buffers_begin(s->buf.data()),
                                            asio::buffers_begin(s->buf.data()) + n);
                           s->buf.consume(n);
                           while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
                             line.pop_back();
                           // Kept in the session because async_write only refers to the bytes
                           // until it completes.
                           s->reply = handler_(line) + "\n";
                           // Only a complete line restarts the idle time; a trickle of bytes
                           // without a newline does not.
                           arm_idle(s);
                           asio::async_write(s->socket, asio::buffer(s->reply),
                                             [this, s](boost::system::error_code ec2, size_t) {
                                               if (s->closed || stopped_) return;
                                               if (ec2) {
                                                 close(s->id);
                                               } else {
                                                 read(s);
                                               }
                                             });
                         });
}

}  // namespace zc::devcloud
