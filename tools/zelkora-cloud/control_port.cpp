#include "control_port.h"

namespace zc::devcloud {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
constexpr size_t kMaxLine = 4096;
}  // namespace

struct ControlPort::Session {
  explicit Session(tcp::socket s) : socket(std::move(s)), buf(kMaxLine) {}
  tcp::socket socket;
  asio::streambuf buf;
  std::string reply;
};

bool ControlPort::start(uint16_t port, std::string& error) {
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
  acceptor_.open(ep.protocol(), ec);
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(16, ec);
  if (ec) {
    error = "cannot listen on control port " + std::to_string(port) + ": " + ec.message();
    return false;
  }
  port_ = acceptor_.local_endpoint().port();
  accept();
  return true;
}

void ControlPort::stop() {
  stopped_ = true;
  boost::system::error_code ec;
  acceptor_.close(ec);
}

void ControlPort::accept() {
  acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket sock) {
    if (stopped_) return;
    if (!ec) read(std::make_shared<Session>(std::move(sock)));
    accept();
  });
}

void ControlPort::read(std::shared_ptr<Session> s) {
  asio::async_read_until(s->socket, s->buf, '\n',
                         [this, s](boost::system::error_code ec, size_t n) {
                           if (ec || stopped_)
                             return;  // a line over the limit ends the session too
                           std::string line(asio::buffers_begin(s->buf.data()),
                                            asio::buffers_begin(s->buf.data()) + n);
                           s->buf.consume(n);
                           while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
                             line.pop_back();
                           s->reply = handler_(line) + "\n";
                           asio::async_write(s->socket, asio::buffer(s->reply),
                                             [this, s](boost::system::error_code ec2, size_t) {
                                               if (!ec2 && !stopped_) read(s);
                                             });
                         });
}

}  // namespace zc::devcloud
