// Traffic counters of the transfer-server connection, shared between the
// session and the connection that counts into them.
#pragma once

#include <cstdint>
#include <mutex>

namespace zc::relay {

// Counts open connections and the messages and bytes going each way, with a separate mutex per
// figure so that a thread counting sent data does not wait for one counting received data. A
// recorded message raises its count and its byte sum under one lock, and a reader copies the pair
// under that lock, so the two belong together. Received and sent are read under different locks
// and may reflect different moments.
class server_load_info {
 public:
  struct Counts {
    uint64_t messages = 0;
    uint64_t bytes = 0;
  };

  void connection_opened() {
    std::lock_guard<std::mutex> lock(conn_mu_);
    ++connections_;
  }
  void connection_closed() {
    std::lock_guard<std::mutex> lock(conn_mu_);
    --connections_;
  }
  void add_received(uint64_t bytes) { add(recv_mu_, received_, bytes); }
  void add_sent(uint64_t bytes) { add(send_mu_, sent_, bytes); }

  int connections() const {
    std::lock_guard<std::mutex> lock(conn_mu_);
    return connections_;
  }
  Counts received() const { return get(recv_mu_, received_); }
  Counts sent() const { return get(send_mu_, sent_); }

 private:
  static void add(std::mutex& mu, Counts& c, uint64_t bytes) {
    std::lock_guard<std::mutex> lock(mu);
    ++c.messages;
    c.bytes += bytes;
  }
  static Counts get(std::mutex& mu, const Counts& c) {
    std::lock_guard<std::mutex> lock(mu);
    return c;
  }

  mutable std::mutex conn_mu_;
  int connections_ = 0;
  mutable std::mutex recv_mu_;
  Counts received_;
  mutable std::mutex send_mu_;
  Counts sent_;
};

}  // namespace zc::relay
