// A tiny cloud client on libudt: connects like the library (MSS 1000,
// optionally from a shared local port), sends whole messages and reads whole
// messages with a time-out.
#pragma once

#include <arpa/inet.h>
#include <udt/udt.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tools/zelkora-cloud/client_requests.h"

namespace zc::testing {

class UdtClient {
 public:
  UdtClient() = default;
  UdtClient(const UdtClient&) = delete;
  UdtClient& operator=(const UdtClient&) = delete;
  ~UdtClient() { close(); }

  // local_port 0: a free one; local_ip empty: any address.
  bool connect(const std::string& host, uint16_t port, uint16_t local_port = 0, int mss = 1000,
               const std::string& local_ip = "") {
    close();
    s_ = UDT::socket(AF_INET, SOCK_STREAM, 0);
    const bool yes = true;
    UDT::setsockopt(s_, 0, UDT_MSS, &mss, sizeof mss);
    UDT::setsockopt(s_, 0, UDT_REUSEADDR, &yes, sizeof yes);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(local_port);
    if (!local_ip.empty()) inet_pton(AF_INET, local_ip.c_str(), &local.sin_addr);
    if (UDT::bind(s_, reinterpret_cast<sockaddr*>(&local), sizeof local) == UDT::ERROR)
      return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    return UDT::connect(s_, reinterpret_cast<sockaddr*>(&a), sizeof a) != UDT::ERROR;
  }
  uint16_t local_port() const {
    sockaddr_in a{};
    int len = sizeof a;
    UDT::getsockname(s_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  bool connected() const { return s_ != UDT::INVALID_SOCK && UDT::getsockstate(s_) == CONNECTED; }
  void close() {
    if (s_ != UDT::INVALID_SOCK) UDT::close(s_);
    s_ = UDT::INVALID_SOCK;
  }
  bool send_raw(const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n) {
      const int k = UDT::send(s_, p, static_cast<int>(n), 0);
      if (k <= 0) return false;
      p += k;
      n -= static_cast<size_t>(k);
    }
    return true;
  }
  bool send(const Bytes& m) { return send_raw(m.data(), m.size()); }
  // Hands what fits into the send buffer to libudt without waiting; false once
  // the connection is unusable.
  bool offer(const Bytes& m) {
    const bool no = false;
    UDT::setsockopt(s_, 0, UDT_SNDSYN, &no, sizeof no);
    const int k =
        UDT::send(s_, reinterpret_cast<const char*>(m.data()), static_cast<int>(m.size()), 0);
    const bool ok = k > 0 || UDT::getlasterror_code() == CUDTException::EASYNCSND;
    const bool yes = true;
    UDT::setsockopt(s_, 0, UDT_SNDSYN, &yes, sizeof yes);
    return ok;
  }

  // The next whole message within `timeout_ms`, or nothing.
  std::optional<Bytes> recv(int timeout_ms = 3000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    Bytes head(20);
    if (!read_exact(head.data(), 20, deadline)) return std::nullopt;
    const uint32_t len = reader(head).u32(2);
    // The upper limit of 16 MiB bounds the allocation below, whatever length the head claims.
    if (len < 20 || len > (16u << 20)) return std::nullopt;
    Bytes m = head;
    m.resize(len);
    if (!read_exact(m.data() + 20, len - 20, deadline)) return std::nullopt;
    return m;
  }
  // Skips other messages until one of `type` arrives.
  std::optional<Bytes> recv_type(uint16_t type, int timeout_ms = 3000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      // Skipped messages are dropped but their time still counts: if another type arrives after
      // 1000 of 3000 ms, the next recv() gets about 2000.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) return std::nullopt;
      auto m = recv(static_cast<int>(left));
      if (!m) return std::nullopt;
      if (type_of(*m) == type) return m;
    }
  }
  // Messages queued before the call are searched too, so an unread earlier message of answer_type
  // would be returned as the answer.
  std::optional<Bytes> request(const Bytes& m, uint16_t answer_type) {
    if (!send(m)) return std::nullopt;
    return recv_type(answer_type);
  }

 private:
  bool read_exact(uint8_t* p, size_t n, std::chrono::steady_clock::time_point deadline) {
    while (n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) return false;
      // Waits in slices of at most 200 ms: with 450 ms left and no data, about 200, 200 and 50. A
      // slice that runs out reports ETIMEOUT or EASYNCRCV, which only means no data yet; other
      // errors end the read at once.
      const int t = static_cast<int>(std::min<long>(left, 200));
      UDT::setsockopt(s_, 0, UDT_RCVTIMEO, &t, sizeof t);
      const int k = UDT::recv(s_, reinterpret_cast<char*>(p), static_cast<int>(n), 0);
      if (k > 0) {
        p += k;
        n -= static_cast<size_t>(k);
      } else if (k < 0 && UDT::getlasterror_code() != CUDTException::ETIMEOUT &&
                 UDT::getlasterror_code() != CUDTException::EASYNCRCV) {
        return false;
      }
    }
    return true;
  }

  UDTSOCKET s_ = UDT::INVALID_SOCK;
};

}  // namespace zc::testing
