// A plain loopback UDP socket for the transport tests: sees datagrams exactly
// as they are on the wire, and sends arbitrary bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/udp_socket.h"

namespace zc::transport::test {

// Port 0, the default, lets the system pick a free port when the address is bound.
inline sockaddr_in loopback(uint16_t port = 0) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

inline const sockaddr* sa(const sockaddr_in& a) { return reinterpret_cast<const sockaddr*>(&a); }
inline const sockaddr* sa(const sockaddr_storage& a) {
  return reinterpret_cast<const sockaddr*>(&a);
}

class RawUdp {
 public:
  RawUdp() {
    s_ = platform::udp_create(AF_INET);
    sockaddr_in a = loopback();
    platform::udp_bind(s_, sa(a), sizeof(a));
    // The bind asked for port 0, so the real port is known only now; reading it back is what makes
    // addr() usable as a destination.
    socklen_t len = sizeof(addr_);
    platform::udp_local_address(s_, reinterpret_cast<sockaddr*>(&addr_), &len);
  }
  ~RawUdp() { platform::udp_close(s_); }
  // The destructor closes s_, so a copy would close the same socket a second time.
  RawUdp(const RawUdp&) = delete;
  RawUdp& operator=(const RawUdp&) = delete;

  const sockaddr_in& addr() const { return addr_; }

  void send(const sockaddr_in& to, const std::vector<uint8_t>& bytes) const {
    platform::IoSlice slice{const_cast<uint8_t*>(bytes.data()), bytes.size()};
    platform::udp_send(s_, sa(to), sizeof(to), &slice, 1);
  }

  // One datagram, waiting at most timeout_ms; empty when none came.
  std::vector<uint8_t> receive(int timeout_ms = 2000, sockaddr_in* from = nullptr) const {
    if (platform::udp_wait_readable(s_, timeout_ms) != 1) return {};
    // Larger than any UDP payload over IPv4 (65507 bytes), so the truncated flag needs no check.
    std::vector<uint8_t> buf(65536);
    platform::IoSlice slice{buf.data(), buf.size()};
    sockaddr_in src{};
    socklen_t len = sizeof(src);
    bool truncated = false;
    long n =
        platform::udp_receive(s_, reinterpret_cast<sockaddr*>(&src), &len, &slice, 1, &truncated);
    if (from) *from = src;
    // A failed receive and a zero-length datagram both give an empty vector, just as a timeout
    // does.
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
  }

 private:
  platform::UdpSocket s_;
  sockaddr_in addr_{};
};

inline std::string hex(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i && i % 4 == 0) out += ' ';
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// "80010000 00000000" -> bytes (spaces ignored).
inline std::vector<uint8_t> unhex(const std::string& text) {
  std::vector<uint8_t> out;
  // Holds the high digit until its partner arrives, or -1 when none is pending: for "80", hi
  // becomes 8, then 8 << 4 | 0 gives 0x80. A final unpaired digit is dropped.
  int hi = -1;
  for (char c : text) {
    // Only lowercase digits count, matching what hex() writes; uppercase letters are skipped like
    // spaces.
    int v = c >= '0' && c <= '9' ? c - '0' : (c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1);
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

}  // namespace zc::transport::test
