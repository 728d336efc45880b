#include "relay/base_connection.h"

#include <cstring>

#include "log/debug_log.h"
#include "protocol/msg_types.h"
#include "protocol/wire.h"

namespace zc::relay {

namespace asio = boost::asio;
using asio::ip::tcp;
using protocol::kMsgHeaderSize;
using protocol::kTsMaxMessage;

namespace {

// A few spare buffers are kept so a steady stream allocates nothing.
constexpr size_t kSpareBuffers = 64;
// One read takes up to this much; one write gathers up to this many queued
// messages or bytes.
constexpr size_t kReadBuffer = 64 * 1024;
constexpr size_t kGatherMessages = 64;
constexpr size_t kGatherBytes = 64 * 1024;

uint32_t header_length(const uint8_t* p, size_t n) {
  protocol::MsgReader r(p, n);
  return r.u32(2);
}

}  // namespace

// The load is told of the object's lifetime, not the socket's: a closed connection is reported
// only when its last handler lets go. A null load turns the accounting off.
base_connection::base_connection(asio::io_context& io, std::shared_ptr<server_load_info> load)
    : io_(io), socket_(io), load_(std::move(load)) {
  if (load_) load_->connection_opened();
}

base_connection::~base_connection() {
  if (load_) load_->connection_closed();
}

void base_connection::connect(const std::string& host, const std::string& port) {
  boost::system::error_code ec;
  tcp::resolver resolver(io_);
  auto endpoints = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
  if (ec) {
    debug_log("trans connect: cannot resolve %s:%s (%s)\n", host.c_str(), port.c_str(),
              ec.message().c_str());
    shutdown();
    return;
  }
  auto me = shared_from_this();
  // The socket belongs to the I/O thread, so the connect starts there.
  asio::post(io_, [me, endpoints] {
    if (me->closing()) return;
    asio::async_connect(me->socket_, endpoints,
                        [me](const boost::system::error_code& err, const tcp::endpoint&) {
                          if (me->closing()) return;
                          if (err) {
                            debug_log("trans connect failed: %s\n", err.message().c_str());
                            me->close();
                            return;
                          }
                          boost::system::error_code opt;
                          me->socket_.set_option(tcp::no_delay(true), opt);
                          me->socket_.set_option(asio::socket_base::keep_alive(true), opt);
                          me->read_more();
                          me->on_connected();
                        });
  });
}

void base_connection::read_more() {
  if (in_.empty()) in_.resize(kReadBuffer);
  auto me = shared_from_this();
  socket_.async_read_some(asio::buffer(in_.data() + in_len_, in_.size() - in_len_),
                          [me](const boost::system::error_code& err, size_t n) {
                            if (me->closing()) return;
                            if (err) {
                              me->fail();
                              return;
                            }
                            me->in_len_ += n;
                            if (me->parse() && !me->closing()) me->read_more();
                          });
}

bool base_connection::parse() {
  size_t off = 0;
  while (in_len_ - off >= kMsgHeaderSize) {
    uint8_t* at = in_.data() + off;
    protocol::MsgReader r(at, kMsgHeaderSize);
    const protocol::MsgHeader h = protocol::read_header(r);
    if (h.flag != protocol::cld_msg_header_flag) {
      fail();
      return false;
    }
    // A length that cannot be framed in the buffer ends the stream.
    if (h.length < kMsgHeaderSize || h.length > kTsMaxMessage) {
      debug_log("trans recv: bad message length %u, closing\n", h.length);
      fail();
      return false;
    }
    if (in_len_ - off < h.length) break;
    off += h.length;
    if (h.type == protocol::TS_MSG_KEEPALIVE) continue;
    if (load_) load_->add_received(h.length);
    bool go_on;
    if (h.type == protocol::CLD_MSG_RDP_DATA) {
      go_on = on_message(std::span<uint8_t>(at, h.length), h.length);
    } else {
      std::memcpy(rbuf_.data(), at, h.length);
      go_on = on_message(std::span<uint8_t>(rbuf_.data(), rbuf_.size()), h.length);
    }
    if (!go_on || closing()) return false;
  }
  // At most one partial message, shorter than 2048 bytes, moves to the front.
  if (off > 0) {
    std::memmove(in_.data(), in_.data() + off, in_len_ - off);
    in_len_ -= off;
  }
  return true;
}

bool base_connection::send(std::span<const uint8_t> message) {
  return queue_copy(message, nullptr);
}

bool base_connection::send_with_machine(std::span<const uint8_t> message, uint64_t machine_field) {
  return queue_copy(message, &machine_field);
}

bool base_connection::queue_copy(std::span<const uint8_t> message, const uint64_t* machine_field) {
  if (message.size() < kMsgHeaderSize) return false;
  const uint32_t length = header_length(message.data(), message.size());
  if (length < kMsgHeaderSize || length > kTsMaxMessage || length > message.size()) {
    debug_log("trans send: refused a message of %u bytes\n", length);
    return false;
  }
  if (closing()) return false;
  bool start = false;
  {
    std::lock_guard<std::mutex> lock(send_mu_);
    std::unique_ptr<Buffer> b;
    if (!spare_.empty()) {
      b = std::move(spare_.back());
      spare_.pop_back();
    } else {
      b = std::make_unique<Buffer>();
    }
    std::copy_n(message.data(), length, b->data());
    if (machine_field) protocol::MsgWriter(b->data(), length).u64(12, *machine_field);
    start = queue_.empty();
    queue_.push_back(std::move(b));
  }
  if (start) {
    auto me = shared_from_this();
    asio::post(io_, [me] { me->write_next(); });
  }
  return true;
}

// One write outstanding at a time, gathering what is queued (in order) up
// to a bound: a steady stream of small messages goes out in few system calls.
void base_connection::write_next() {
  if (closing()) return;
  size_t count = 0, bytes = 0;
  gather_.clear();
  {
    std::lock_guard<std::mutex> lock(send_mu_);
    for (const std::unique_ptr<Buffer>& b : queue_) {
      if (count == kGatherMessages || bytes >= kGatherBytes) break;
      const uint32_t length = header_length(b->data(), kTsMaxMessage);
      gather_.emplace_back(b->data(), length);
      bytes += length;
      ++count;
    }
  }
  if (count == 0) return;
  auto me = shared_from_this();
  asio::async_write(socket_, gather_,
                    [me, count, bytes](const boost::system::error_code& err, size_t) {
                      if (me->closing()) return;
                      if (err) {
                        me->fail();
                        return;
                      }
                      if (me->load_) me->load_->add_sent(bytes);
                      bool more;
                      {
                        std::lock_guard<std::mutex> lock(me->send_mu_);
                        for (size_t i = 0; i < count; ++i) {
                          if (me->spare_.size() < kSpareBuffers) {
                            me->spare_.push_back(std::move(me->queue_.front()));
                          }
                          me->queue_.pop_front();
                        }
                        more = !me->queue_.empty();
                      }
                      if (more) me->write_next();
                    });
}

void base_connection::fail() {
  if (!closing()) close();
}

void base_connection::close() {
  // Set before the socket closes, so the cancelled handlers see it and return without calling
  // fail(), and send() refuses from now on.
  closing_.store(true, std::memory_order_release);
  boost::system::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  // Queued buffers stay until destruction: a cancelled write may still name one.
  socket_.close(ec);
}

// closing() stays false until the posted handler runs. The test inside it makes repeated calls
// harmless.
void base_connection::shutdown() {
  auto me = shared_from_this();
  asio::post(io_, [me] {
    if (!me->closing()) me->close();
  });
}

}  // namespace zc::relay
