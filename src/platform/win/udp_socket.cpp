/*
 * Winsock form of the datagram socket calls: thin wrappers that turn Winsock results into 0 or a
 * byte count, with -1 for failure. Sends and receives scatter over a few slices, which are first
 * copied into a fixed WSABUF array on the stack. The reason for a failed Winsock call stays in the
 * thread's last error, so it must be read before another call replaces it.
 */
#include "platform/udp_socket.h"

#include <mswsock.h>

#include <cerrno>
#include <cstring>

#include "platform/win/udp_create.h"

namespace zc::platform {

int last_socket_error() { return WSAGetLastError(); }

UdpSocket udp_create(int family) {
  SOCKET s = win_udp_socket(family);
  return s == INVALID_SOCKET ? kNoUdpSocket : static_cast<UdpSocket>(s);
}

void udp_close(UdpSocket s) {
  if (s == kNoUdpSocket) return;
  ::closesocket(static_cast<SOCKET>(s));
}

int udp_bind(UdpSocket s, const sockaddr* addr, socklen_t len) {
  return ::bind(static_cast<SOCKET>(s), addr, len) == 0 ? 0 : -1;
}

int udp_set_buffers(UdpSocket s, int recv_bytes, int send_bytes) {
  SOCKET h = static_cast<SOCKET>(s);
  const char* r = reinterpret_cast<const char*>(&recv_bytes);
  const char* w = reinterpret_cast<const char*>(&send_bytes);
  // The receive size is set first, so it may already have changed when -1 reports a failed send
  // size.
  if (::setsockopt(h, SOL_SOCKET, SO_RCVBUF, r, sizeof(int)) != 0) return -1;
  if (::setsockopt(h, SOL_SOCKET, SO_SNDBUF, w, sizeof(int)) != 0) return -1;
  return 0;
}

int udp_set_recv_timeout(UdpSocket s, long seconds, long microseconds) {
  // Windows reads a DWORD of milliseconds here; a value below 1 ms means none.
  DWORD ms = static_cast<DWORD>(seconds * 1000 + microseconds / 1000);
  // 2 seconds and 500000 microseconds arrive here as 2500.
  return ::setsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_RCVTIMEO,
                      reinterpret_cast<const char*>(&ms), sizeof(ms)) == 0
             ? 0
             : -1;
}

int udp_local_address(UdpSocket s, sockaddr* addr, socklen_t* len) {
  int l = static_cast<int>(*len);
  int rc = ::getsockname(static_cast<SOCKET>(s), addr, &l);
  *len = static_cast<socklen_t>(l);
  return rc == 0 ? 0 : -1;
}

int udp_wait_readable(UdpSocket s, int timeout_ms) {
  WSAPOLLFD p{};
  p.fd = static_cast<SOCKET>(s);
  p.events = POLLRDNORM;
  int rc = ::WSAPoll(&p, 1, timeout_ms);
  if (rc < 0) return -1;
  // An error or hang-up event also counts as 1, so the receive that follows is what reports it.
  return rc == 0 ? 0 : 1;
}

namespace {

constexpr int kMaxSlices = 4;

bool to_wsabufs(const IoSlice* slices, int count, WSABUF* bufs) {
  // The callers' arrays hold kMaxSlices entries; a larger count would write past them. This
  // refusal sets no Winsock error.
  if (count < 0 || count > kMaxSlices) return false;
  for (int i = 0; i < count; ++i) {
    bufs[i].buf = static_cast<char*>(slices[i].data);
    bufs[i].len = static_cast<ULONG>(slices[i].size);
  }
  return true;
}

}  // namespace

long udp_send(UdpSocket s, const sockaddr* to, socklen_t to_len, const IoSlice* slices, int count) {
  WSABUF bufs[kMaxSlices];
  if (!to_wsabufs(slices, count, bufs)) return -1;
  DWORD sent = 0;
  if (::WSASendTo(static_cast<SOCKET>(s), bufs, count, &sent, 0, to, to_len, nullptr, nullptr) != 0)
    return -1;
  return static_cast<long>(sent);
}

long udp_receive(UdpSocket s, sockaddr* from, socklen_t* from_len, IoSlice* slices, int count,
                 bool* truncated) {
  *truncated = false;
  WSABUF bufs[kMaxSlices];
  if (!to_wsabufs(slices, count, bufs)) return -1;
  DWORD got = 0, flags = 0;
  int l = static_cast<int>(*from_len);
  int rc =
      ::WSARecvFrom(static_cast<SOCKET>(s), bufs, count, &got, &flags, from, &l, nullptr, nullptr);
  *from_len = static_cast<socklen_t>(l);
  if (rc != 0) {
    // Winsock has filled the slices and dropped the rest of the datagram. The result is still -1,
    // so the flag is what tells a caller, such as udp_receive_batch, that the slices hold data.
    if (WSAGetLastError() == WSAEMSGSIZE) *truncated = true;
    return -1;
  }
  return static_cast<long>(got);
}

long udp_receive_waiting(UdpSocket s, int timeout_ms, sockaddr* from, socklen_t* from_len,
                         IoSlice* slices, int count, bool* truncated) {
  *truncated = false;
  // A timeout gives -1 as well, with truncated left false.
  if (udp_wait_readable(s, timeout_ms) != 1) return -1;
  return udp_receive(s, from, from_len, slices, count, truncated);
}

}  // namespace zc::platform
