// Hand-made UDT datagrams on a plain UDP socket: what an attacker sends to a
// libudt listener. Every wait is bounded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace zc::testing {

// The handshake's control information (UDT version 4), host order.
struct RawHandshake {
  uint32_t version = 4;
  uint32_t socket_type = 1;
  uint32_t isn = 1000;
  uint32_t mss = 1000;
  uint32_t flight = 8192;
  // connect() overwrites this: 1 in its first round, 0xFFFFFFFF in its second. Another value goes
  // out only through handshake() and send_to().
  uint32_t req_type = 1;
  uint32_t socket_id = 0x1234;
  uint32_t cookie = 0;
};

class RawUdt {
 public:
  RawUdt() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    // The port is left at zero, so the kernel picks a free one; local_port() reads it back.
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  RawUdt(const RawUdt&) = delete;
  RawUdt& operator=(const RawUdt&) = delete;
  ~RawUdt() { close(fd_); }

  // A UDT packet: four header words, then the body words (all network order).
  static std::vector<uint8_t> packet(uint32_t w0, uint32_t w1, uint32_t dest,
                                     const std::vector<uint32_t>& body) {
    // The twelve words from body() give 16 + 48 = 64 bytes, the least recv_handshake() accepts.
    std::vector<uint8_t> p(16 + 4 * body.size());
    put(p, 0, w0);
    put(p, 4, w1);
    put(p, 8, 0);
    put(p, 12, dest);
    for (size_t i = 0; i < body.size(); ++i) put(p, 16 + 4 * i, body[i]);
    return p;
  }
  static std::vector<uint32_t> body(const RawHandshake& h) {
    return {h.version,   h.socket_type, h.isn,      h.mss, h.flight, h.req_type,
            h.socket_id, h.cookie,      0x0100007F, 0,     0,        0};
  }
  // The top bit of w0 marks a control packet, and type zero below it a handshake; pass another w0
  // to put a different header on the same body.
  static std::vector<uint8_t> handshake(const RawHandshake& h, uint32_t w0 = 0x80000000) {
    return packet(w0, 0, 0, body(h));
  }

  bool send_to(uint16_t port, const std::vector<uint8_t>& p) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    return sendto(fd_, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
           static_cast<ssize_t>(p.size());
  }
  // The next datagram within the time, or nothing.
  std::optional<std::vector<uint8_t>> recv(int timeout_ms) const {
    pollfd p{fd_, POLLIN, 0};
    // A timeout and a poll error both end as nothing.
    if (poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
    std::vector<uint8_t> b(2048);
    const ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
    // An empty datagram gives an empty vector, not nothing.
    if (n < 0) return std::nullopt;
    b.resize(static_cast<size_t>(n));
    return b;
  }
  // The next handshake answer within the time.
  std::optional<RawHandshake> recv_handshake(int timeout_ms) const {
    // Each pass waits the full time anew, so with 1000 ms and a stream of other packets this can
    // last about 16 s.
    for (int i = 0; i < 16; ++i) {
      auto b = recv(timeout_ms);
      if (!b) return std::nullopt;
      // The size test comes first because get() checks no bounds; the last read below ends at byte
      // 48.
      if (b->size() < 64 || get(*b, 0) != 0x80000000) continue;
      RawHandshake h;
      h.version = get(*b, 16);
      h.socket_type = get(*b, 20);
      h.isn = get(*b, 24);
      h.mss = get(*b, 28);
      h.flight = get(*b, 32);
      h.req_type = get(*b, 36);
      h.socket_id = get(*b, 40);
      h.cookie = get(*b, 44);
      return h;
    }
    return std::nullopt;
  }

  // Both handshake rounds with these fields; the listener's socket id on success.
  std::optional<uint32_t> connect(uint16_t port, RawHandshake h, int timeout_ms = 1000) {
    h.req_type = 1;
    h.cookie = 0;
    if (!send_to(port, handshake(h))) return std::nullopt;
    auto c = recv_handshake(timeout_ms);
    if (!c) return std::nullopt;
    h.req_type = 0xFFFFFFFF;
    // The second round returns the listener's cookie, from the same port, with the other fields
    // unchanged.
    h.cookie = c->cookie;
    if (!send_to(port, handshake(h))) return std::nullopt;
    auto r = recv_handshake(timeout_ms);
    if (!r) return std::nullopt;
    return r->socket_id;
  }
  uint16_t local_port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }

  // The caller keeps at + 4 within the vector; memcpy allows any alignment.
  static void put(std::vector<uint8_t>& p, size_t at, uint32_t v) {
    v = htonl(v);
    std::memcpy(p.data() + at, &v, 4);
  }
  static uint32_t get(const std::vector<uint8_t>& p, size_t at) {
    uint32_t v;
    std::memcpy(&v, p.data() + at, 4);
    return ntohl(v);
  }

 private:
  int fd_ = -1;
};

}  // namespace zc::testing
