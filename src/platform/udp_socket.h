// UDP socket calls of the port layer: the transport's channel is built on these
// and never calls the socket API itself.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/net.h"

namespace zc::platform {

using UdpSocket = intptr_t;
inline constexpr UdpSocket kNoUdpSocket = -1;

// One piece of a scatter/gather datagram.
struct IoSlice {
  void* data;
  size_t size;
};

// The calling thread's last socket error number (errno, or WSAGetLastError()).
int last_socket_error();

// A datagram socket of `family`; kNoUdpSocket on failure.
UdpSocket udp_create(int family);
void udp_close(UdpSocket s);

// The wildcard address of `family` with an ephemeral port, found by a passive
// lookup of service "0" (no name is resolved). 0, or -1 on failure.
int udp_wildcard_address(int family, sockaddr_storage* out, socklen_t* len);

// 0 on success, -1 on failure (see last_socket_error()).
int udp_bind(UdpSocket s, const sockaddr* addr, socklen_t len);
int udp_set_buffers(UdpSocket s, int recv_bytes, int send_bytes);
// Receive timeout as seconds/microseconds, translated to what the platform reads.
int udp_set_recv_timeout(UdpSocket s, long seconds, long microseconds);
int udp_local_address(UdpSocket s, sockaddr* addr, socklen_t* len);

// Waits at most `timeout_ms` for the socket to become readable or report an
// error: 1 ready, 0 timed out, -1 the wait failed.
int udp_wait_readable(UdpSocket s, int timeout_ms);

// Sends the slices as one datagram; bytes sent, or -1.
long udp_send(UdpSocket s, const sockaddr* to, socklen_t to_len, const IoSlice* slices, int count);

// Receives one datagram into the slices; bytes received, or -1. A datagram that
// did not fit sets *truncated (its excess is lost).
long udp_receive(UdpSocket s, sockaddr* from, socklen_t* from_len, IoSlice* slices, int count,
                 bool* truncated);
// The same, waiting for a datagram as long as the socket's receive timeout
// (udp_set_recv_timeout) allows: one system call. Windows, where a zero
// timeout means forever, first polls for at most `timeout_ms`.
long udp_receive_waiting(UdpSocket s, int timeout_ms, sockaddr* from, socklen_t* from_len,
                         IoSlice* slices, int count, bool* truncated);

}  // namespace zc::platform
