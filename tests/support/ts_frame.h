// Reading whole transfer-server messages off a TCP socket in tests: the
// 20-byte header names the length (u32 at 2), at most 2048; every wait bounded.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "protocol/wire.h"

namespace zc::testing {

// Reads exactly n bytes, each wait at most `timeout_ms`; false on time-out or end.
inline bool read_exact(int fd, uint8_t* p, size_t n, int timeout_ms) {
  while (n) {
    pollfd pf{fd, POLLIN, 0};
    if (poll(&pf, 1, timeout_ms) <= 0) return false;
    const ssize_t k = ::recv(fd, p, n, 0);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// The next whole message, or nothing on time-out, end or a length out of bounds.
inline std::optional<std::vector<uint8_t>> read_ts_frame(int fd, int timeout_ms) {
  std::vector<uint8_t> m(20);
  if (!read_exact(fd, m.data(), 20, timeout_ms)) return std::nullopt;
  const uint32_t len = protocol::MsgReader(m.data(), 20).u32(2);
  if (len < 20 || len > 2048) return std::nullopt;
  m.resize(len);
  if (!read_exact(fd, m.data() + 20, len - 20, timeout_ms)) return std::nullopt;
  return m;
}

}  // namespace zc::testing
