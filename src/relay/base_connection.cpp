/*
 * Runs one framed TCP connection as two chains of asynchronous operations. The read chain
 * alternates between header and body in a single buffer and goes on only while on_message returns
 * true. The write chain sends the front of a locked queue, which send() fills from other threads,
 * until the queue is empty. Completion handlers test closing_ first, so a closed connection ends
 * both chains quietly. The object must already be held by a shared_ptr when connect, send or
 * shutdown is called.
 */
#include "relay/base_connection.h"

#include "log/debug_log.h"
#include "protocol/wire.h"

namespace zc::relay {

namespace asio = boost::asio;
using asio::ip::tcp;
using protocol::kMsgHeaderSize;
using protocol::kTsMaxMessage;

namespace {

// A few spare buffers are kept so a steady stream allocates nothing.
constexpr size_t kSpareBuffers = 64;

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

// The resolve blocks the caller. numeric_service demands a port number, so a name such as "http"
// ends in the error branch.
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
    // A shutdown may have run before this handler; connecting now would open the closed socket
    // again.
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
                          // Errors from both options land in opt and are ignored, as the
                          // connection works without them.
                          me->socket_.set_option(tcp::no_delay(true), opt);
                          me->socket_.set_option(asio::socket_base::keep_alive(true), opt);
                          // The read's handler cannot run inside this one, so on_connected comes
                          // before the first on_message.
                          me->read_header();
                          me->on_connected();
                        });
  });
}

void base_connection::read_header() {
  auto me = shared_from_this();
  asio::async_read(socket_, asio::buffer(rbuf_.data(), kMsgHeaderSize),
                   [me](const boost::system::error_code& err, size_t) {
                     if (me->closing()) return;
                     protocol::MsgReader r(me->rbuf_.data(), kMsgHeaderSize);
                     const protocol::MsgHeader h = protocol::read_header(r);
                     // After a failed read the buffer may still hold an older, valid header, so
                     // the flag alone does not prove success.
                     if (err || h.flag != protocol::cld_msg_header_flag) {
                       me->fail();
                       return;
                     }
                     // A length that cannot be framed in the buffer ends the stream.
                     if (h.length < kMsgHeaderSize || h.length > kTsMaxMessage) {
                       debug_log("trans recv: bad message length %u, closing\n", h.length);
                       me->fail();
                       return;
                     }
                     // A keepalive reaches neither on_message nor the received count.
                     if (h.type == protocol::TS_MSG_KEEPALIVE) {
                       me->read_header();
                       return;
                     }
                     me->read_body(h.length);
                   });
}

void base_connection::read_body(size_t length) {
  auto me = shared_from_this();
  auto done = [me, length](const boost::system::error_code& err, size_t) {
    if (me->closing()) return;
    if (err) {
      me->fail();
      return;
    }
    if (me->load_) me->load_->add_received(length);
    // The handler gets the whole buffer, not just the message, so it has spare room to work in.
    // The next read overwrites it, so the span must not be kept after the call. closing() is asked
    // again because on_message may itself have closed the connection.
    if (me->on_message(std::span<uint8_t>(me->rbuf_.data(), me->rbuf_.size()), length) &&
        !me->closing()) {
      me->read_header();
    }
  };
  // A bare header leaves nothing to read, yet its message is still delivered from a handler of its
  // own. Otherwise the body follows the header in the buffer: length 100 reads 80 bytes at offset
  // 20.
  if (length == kMsgHeaderSize) {
    asio::post(io_, [done] { done({}, 0); });
    return;
  }
  asio::async_read(socket_, asio::buffer(rbuf_.data() + kMsgHeaderSize, length - kMsgHeaderSize),
                   std::move(done));
}

// True means queued, not delivered: a close that follows drops what is still waiting.
bool base_connection::send(std::span<const uint8_t> message) {
  if (message.size() < kMsgHeaderSize) return false;
  // The header decides how much is sent, not the span: 60 bytes whose header says 40 send 40.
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
    // The message being written stays at the front, so a non-empty queue means a write is running
    // or posted. Only the send that finds it empty starts one; two writes at once could mix their
    // bytes on the stream.
    start = queue_.empty();
    queue_.push_back(std::move(b));
  }
  if (start) {
    auto me = shared_from_this();
    asio::post(io_, [me] { me->write_next(); });
  }
  return true;
}

void base_connection::write_next() {
  if (closing()) return;
  const uint8_t* data;
  uint32_t length;
  {
    std::lock_guard<std::mutex> lock(send_mu_);
    if (queue_.empty()) return;
    // The pointer outlives the lock: the deque holds pointers to the buffers, so growth does not
    // move them, and only the write's own handler pops the front.
    data = queue_.front()->data();
    length = header_length(data, kTsMaxMessage);
  }
  auto me = shared_from_this();
  asio::async_write(socket_, asio::buffer(data, length),
                    [me, length](const boost::system::error_code& err, size_t) {
                      if (me->closing()) return;
                      if (err) {
                        me->fail();
                        return;
                      }
                      if (me->load_) me->load_->add_sent(length);
                      bool more;
                      {
                        std::lock_guard<std::mutex> lock(me->send_mu_);
                        // With 64 spares already kept, the buffer is not moved out and the pop
                        // frees it.
                        if (me->spare_.size() < kSpareBuffers) {
                          me->spare_.push_back(std::move(me->queue_.front()));
                        }
                        me->queue_.pop_front();
                        // Decided under the same lock as the pop: a concurrent send either is seen
                        // here or finds the queue empty and starts a new write itself.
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
