#include "platform/udp_socket.h"

#include <netdb.h>
#include <poll.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zc::platform {

int last_socket_error() { return errno; }

UdpSocket udp_create(int family) {
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  return fd < 0 ? kNoUdpSocket : fd;
}

void udp_close(UdpSocket s) {
  if (s == kNoUdpSocket) return;
  ::close(static_cast<int>(s));
}

int udp_bind(UdpSocket s, const sockaddr* addr, socklen_t len) {
  return ::bind(static_cast<int>(s), addr, len) == 0 ? 0 : -1;
}

int udp_set_buffers(UdpSocket s, int recv_bytes, int send_bytes) {
  int h = static_cast<int>(s);
  const int* r = &recv_bytes;
  const int* w = &send_bytes;
  if (::setsockopt(h, SOL_SOCKET, SO_RCVBUF, r, sizeof(int)) != 0) return -1;
  if (::setsockopt(h, SOL_SOCKET, SO_SNDBUF, w, sizeof(int)) != 0) return -1;
  return 0;
}

int udp_set_recv_timeout(UdpSocket s, long seconds, long microseconds) {
  timeval tv{};
  tv.tv_sec = seconds;
  tv.tv_usec = microseconds;
  return ::setsockopt(static_cast<int>(s), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == 0 ? 0 : -1;
}

int udp_local_address(UdpSocket s, sockaddr* addr, socklen_t* len) {
  return ::getsockname(static_cast<int>(s), addr, len) == 0 ? 0 : -1;
}

int udp_wait_readable(UdpSocket s, int timeout_ms) {
  pollfd p{};
  p.fd = static_cast<int>(s);
  p.events = POLLIN;
  int rc = ::poll(&p, 1, timeout_ms);
  if (rc < 0) return -1;
  return rc == 0 ? 0 : 1;
}

namespace {

constexpr int kMaxSlices = 4;

bool to_iovecs(const IoSlice* slices, int count, iovec* iov) {
  if (count < 0 || count > kMaxSlices) return false;
  for (int i = 0; i < count; ++i) {
    iov[i].iov_base = slices[i].data;
    iov[i].iov_len = slices[i].size;
  }
  return true;
}

long receive_posix(UdpSocket s, sockaddr* from, socklen_t* from_len, IoSlice* slices, int count,
                   bool* truncated, int flags) {
  iovec iov[kMaxSlices];
  if (!to_iovecs(slices, count, iov)) return -1;
  msghdr mh{};
  mh.msg_name = from;
  mh.msg_namelen = *from_len;
  mh.msg_iov = iov;
  mh.msg_iovlen = static_cast<size_t>(count);
  ssize_t n = ::recvmsg(static_cast<int>(s), &mh, flags);
  *from_len = mh.msg_namelen;
  if (n < 0) return -1;
  if (mh.msg_flags & MSG_TRUNC) *truncated = true;
  return static_cast<long>(n);
}

}  // namespace

long udp_send(UdpSocket s, const sockaddr* to, socklen_t to_len, const IoSlice* slices, int count) {
  iovec iov[kMaxSlices];
  if (!to_iovecs(slices, count, iov)) return -1;
  msghdr mh{};
  mh.msg_name = const_cast<sockaddr*>(to);
  mh.msg_namelen = to_len;
  mh.msg_iov = iov;
  mh.msg_iovlen = static_cast<size_t>(count);
  ssize_t n = ::sendmsg(static_cast<int>(s), &mh, MSG_NOSIGNAL);
  return n < 0 ? -1 : static_cast<long>(n);
}

long udp_receive(UdpSocket s, sockaddr* from, socklen_t* from_len, IoSlice* slices, int count,
                 bool* truncated) {
  *truncated = false;
  return receive_posix(s, from, from_len, slices, count, truncated, MSG_DONTWAIT);
}

long udp_receive_waiting(UdpSocket s, int timeout_ms, sockaddr* from, socklen_t* from_len,
                         IoSlice* slices, int count, bool* truncated) {
  *truncated = false;
  (void)timeout_ms;  // the socket's receive timeout bounds the wait
  return receive_posix(s, from, from_len, slices, count, truncated, 0);
}

}  // namespace zc::platform
