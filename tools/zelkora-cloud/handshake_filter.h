// Classic socket filters for the listeners' UDP sockets. libudt takes any
// datagram to socket id 0 as a connection request and sizes per-connection
// state by the peer's claims (a flight window of 0 divides by zero in it, a
// huge one allocates about 16 bytes per claimed packet), so every handshake is
// validated in the kernel before libudt sees it. The filter keeps no state;
// swapping programs (SO_ATTACH_FILTER replaces) never leaves the socket bare.
#pragma once

#include <cstdint>

namespace zc::devcloud {

struct HandshakeLimits {
  static constexpr uint32_t kMinLength = 8 + 64;  // UDP header + UDT header + handshake body
  static constexpr uint32_t kVersion = 4;
  static constexpr uint32_t kStreamType = 1;
  static constexpr uint32_t kMinMss = 76;
  static constexpr uint32_t kMaxMss = 65536;
  static constexpr uint32_t kMinFlightWindow = 32;
  // Real clients send 8192 (ours) or 25600 (libudt's default).
  static constexpr uint32_t kMaxFlightWindow = 32768;
};

// accept_new: valid connection requests pass; otherwise every handshake and
// everything addressed to socket id 0 is dropped. Traffic of established
// connections passes either way. False when the kernel refused the program.
bool attach_handshake_filter(int udp_fd, bool accept_new);

}  // namespace zc::devcloud
