// One asynchronous TCP connection carrying framed messages of at most 2048
// bytes. Every socket operation runs on the I/O thread; send() may be called
// from any thread. Pending operations hold a shared reference, so the object
// lives until its last completion has run.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "protocol/msg_ts.h"
#include "relay/asio.h"
#include "relay/server_load_info.h"

namespace zc::relay {

using Buffer = std::array<uint8_t, protocol::kTsMaxMessage>;

class base_connection : public std::enable_shared_from_this<base_connection> {
 public:
  base_connection(boost::asio::io_context& io, std::shared_ptr<server_load_info> load);
  virtual ~base_connection();
  base_connection(const base_connection&) = delete;
  base_connection& operator=(const base_connection&) = delete;

  // Resolves on the caller's thread, then connects asynchronously to the
  // endpoints in order. An unresolvable host closes the connection.
  void connect(const std::string& host, const std::string& port);
  // Queues a copy of one whole message (length from its header). False when
  // the header's length is below 20, above 2048 or beyond `message`, or the
  // connection is closing.
  bool send(std::span<const uint8_t> message);
  // The same with the header's machine field (bytes 12-19) set to
  // `machine_field` in the queued copy: the caller's message stays as it is,
  // and the bytes are copied once.
  bool send_with_machine(std::span<const uint8_t> message, uint64_t machine_field);
  // Closes on the I/O thread.
  void shutdown();
  bool closing() const { return closing_.load(std::memory_order_acquire); }

 protected:
  virtual void on_connected() = 0;
  // One whole message at the start of `buffer`; false stops reading. The
  // buffer's capacity is 2048, or for a CLD_MSG_RDP_DATA (parsed where it was
  // read, among its neighbours) the message's own length: its reply, an
  // acknowledgement, is never longer.
  virtual bool on_message(std::span<uint8_t> buffer, size_t length) = 0;
  // I/O thread only.
  virtual void close();

  boost::asio::io_context& io() { return io_; }
  template <class T>
  std::shared_ptr<T> self() {
    return std::static_pointer_cast<T>(shared_from_this());
  }

 private:
  void read_more();
  // Handles every whole message read so far; false when reading stops.
  bool parse();
  bool queue_copy(std::span<const uint8_t> message, const uint64_t* machine_field);
  void write_next();
  void fail();

  boost::asio::io_context& io_;
  boost::asio::ip::tcp::socket socket_;
  std::shared_ptr<server_load_info> load_;
  std::atomic<bool> closing_{false};
  Buffer rbuf_{};  // a copy of a message other than data, for its handler
  // Large reads: every whole message in them is handled where it lies; a
  // partial one moves to the front for the next read. I/O thread only.
  std::vector<uint8_t> in_;
  size_t in_len_ = 0;

  std::mutex send_mu_;
  std::deque<std::unique_ptr<Buffer>> queue_;      // the front ones are being written
  std::vector<std::unique_ptr<Buffer>> spare_;     // recycled queue buffers
  std::vector<boost::asio::const_buffer> gather_;  // I/O thread only
};

}  // namespace zc::relay
