/*
 * Puts one set of datagram calls over Winsock and POSIX sockets. A socket is created, bound (to
 * the wildcard address if wished) and tuned, then datagrams are sent from and received into short
 * lists of slices. Most failures come back as -1, with the reason in last_socket_error(). No state
 * is kept here besides the system's socket. The two platforms differ in how they wait and in how
 * they report a datagram that is too long.
 */
#include "platform/udp_socket.h"

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <mswsock.h>

#include "platform/win/udp_create.h"
#else
#include <netdb.h>
#include <poll.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>
#endif

namespace zc::platform {

// Read it straight after the failed call, since a later system call may overwrite the value.
int last_socket_error() {
#ifdef _WIN32
  return WSAGetLastError();
#else
  return errno;
#endif
}

UdpSocket udp_create(int family) {
#ifdef _WIN32
  SOCKET s = win_udp_socket(family);
  // Both platforms' failure values become kNoUdpSocket, so callers test for one value.
  return s == INVALID_SOCKET ? kNoUdpSocket : static_cast<UdpSocket>(s);
#else
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  return fd < 0 ? kNoUdpSocket : fd;
#endif
}

void udp_close(UdpSocket s) {
  if (s == kNoUdpSocket) return;
#ifdef _WIN32
  ::closesocket(static_cast<SOCKET>(s));
#else
  ::close(static_cast<int>(s));
#endif
}

// A null host with AI_PASSIVE yields the family's "any" address, and port 0 lets the system choose
// one at bind. Only the first result is used.
int udp_wildcard_address(int family, sockaddr_storage* out, socklen_t* len) {
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  hints.ai_family = family;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(nullptr, "0", &hints, &res) != 0 || res == nullptr) return -1;
  int rc = -1;
  // The result is copied out because freeaddrinfo() releases the list it lives in.
  if (res->ai_addrlen <= sizeof(sockaddr_storage)) {
    std::memcpy(out, res->ai_addr, res->ai_addrlen);
    *len = static_cast<socklen_t>(res->ai_addrlen);
    rc = 0;
  }
  ::freeaddrinfo(res);
  return rc;
}

int udp_bind(UdpSocket s, const sockaddr* addr, socklen_t len) {
#ifdef _WIN32
  return ::bind(static_cast<SOCKET>(s), addr, len) == 0 ? 0 : -1;
#else
  return ::bind(static_cast<int>(s), addr, len) == 0 ? 0 : -1;
#endif
}

// The receive buffer is set first, so a failure on the send buffer leaves the new receive size in
// place.
int udp_set_buffers(UdpSocket s, int recv_bytes, int send_bytes) {
#ifdef _WIN32
  SOCKET h = static_cast<SOCKET>(s);
  const char* r = reinterpret_cast<const char*>(&recv_bytes);
  const char* w = reinterpret_cast<const char*>(&send_bytes);
#else
  int h = static_cast<int>(s);
  const int* r = &recv_bytes;
  const int* w = &send_bytes;
#endif
  if (::setsockopt(h, SOL_SOCKET, SO_RCVBUF, r, sizeof(int)) != 0) return -1;
  if (::setsockopt(h, SOL_SOCKET, SO_SNDBUF, w, sizeof(int)) != 0) return -1;
  return 0;
}

// Seconds and microseconds add up: 2 and 500000 make 2.5 s, or 2500 ms on Windows. Zero for both
// means waiting without limit.
int udp_set_recv_timeout(UdpSocket s, long seconds, long microseconds) {
#ifdef _WIN32
  // Windows reads a DWORD of milliseconds here; a value below 1 ms means none.
  DWORD ms = static_cast<DWORD>(seconds * 1000 + microseconds / 1000);
  return ::setsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_RCVTIMEO,
                      reinterpret_cast<const char*>(&ms), sizeof(ms)) == 0
             ? 0
             : -1;
#else
  timeval tv{};
  tv.tv_sec = seconds;
  tv.tv_usec = microseconds;
  return ::setsockopt(static_cast<int>(s), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == 0 ? 0 : -1;
#endif
}

// *len holds the room in addr on entry and the address size on return.
int udp_local_address(UdpSocket s, sockaddr* addr, socklen_t* len) {
#ifdef _WIN32
  int l = static_cast<int>(*len);
  int rc = ::getsockname(static_cast<SOCKET>(s), addr, &l);
  *len = static_cast<socklen_t>(l);
  return rc == 0 ? 0 : -1;
#else
  return ::getsockname(static_cast<int>(s), addr, len) == 0 ? 0 : -1;
#endif
}

// Returns 1 when ready, 0 on timeout and -1 on failure. An error event on the socket also gives 1,
// so the receive that follows may still fail.
int udp_wait_readable(UdpSocket s, int timeout_ms) {
#ifdef _WIN32
  WSAPOLLFD p{};
  p.fd = static_cast<SOCKET>(s);
  p.events = POLLRDNORM;
  int rc = ::WSAPoll(&p, 1, timeout_ms);
#else
  pollfd p{};
  p.fd = static_cast<int>(s);
  p.events = POLLIN;
  int rc = ::poll(&p, 1, timeout_ms);
#endif
  if (rc < 0) return -1;
  return rc == 0 ? 0 : 1;
}

namespace {

// Sizes the stack arrays below; the two converters refuse larger counts before writing to them.
constexpr int kMaxSlices = 4;

#ifdef _WIN32
bool to_wsabufs(const IoSlice* slices, int count, WSABUF* bufs) {
  if (count < 0 || count > kMaxSlices) return false;
  for (int i = 0; i < count; ++i) {
    bufs[i].buf = static_cast<char*>(slices[i].data);
    bufs[i].len = static_cast<ULONG>(slices[i].size);
  }
  return true;
}
#else
bool to_iovecs(const IoSlice* slices, int count, iovec* iov) {
  if (count < 0 || count > kMaxSlices) return false;
  for (int i = 0; i < count; ++i) {
    iov[i].iov_base = slices[i].data;
    iov[i].iov_len = slices[i].size;
  }
  return true;
}

// Shared by both receive calls, which differ only in flags. It sets *truncated but never clears
// it, so callers clear it first.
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
  // A long datagram still succeeds here: 1500 bytes into slices totalling 1200 return 1200 with
  // *truncated set.
  if (mh.msg_flags & MSG_TRUNC) *truncated = true;
  return static_cast<long>(n);
}
#endif

}  // namespace

// The slices are joined in order into one datagram; a count of 0 sends an empty one. A count
// outside 0 to 4 returns -1 without a system call.
long udp_send(UdpSocket s, const sockaddr* to, socklen_t to_len, const IoSlice* slices, int count) {
#ifdef _WIN32
  WSABUF bufs[kMaxSlices];
  if (!to_wsabufs(slices, count, bufs)) return -1;
  DWORD sent = 0;
  if (::WSASendTo(static_cast<SOCKET>(s), bufs, count, &sent, 0, to, to_len, nullptr, nullptr) != 0)
    return -1;
  return static_cast<long>(sent);
#else
  iovec iov[kMaxSlices];
  if (!to_iovecs(slices, count, iov)) return -1;
  msghdr mh{};
  mh.msg_name = const_cast<sockaddr*>(to);
  mh.msg_namelen = to_len;
  mh.msg_iov = iov;
  mh.msg_iovlen = static_cast<size_t>(count);
  ssize_t n = ::sendmsg(static_cast<int>(s), &mh, MSG_NOSIGNAL);
  return n < 0 ? -1 : static_cast<long>(n);
#endif
}

long udp_receive(UdpSocket s, sockaddr* from, socklen_t* from_len, IoSlice* slices, int count,
                 bool* truncated) {
  *truncated = false;
#ifdef _WIN32
  WSABUF bufs[kMaxSlices];
  if (!to_wsabufs(slices, count, bufs)) return -1;
  DWORD got = 0, flags = 0;
  int l = static_cast<int>(*from_len);
  int rc =
      ::WSARecvFrom(static_cast<SOCKET>(s), bufs, count, &got, &flags, from, &l, nullptr, nullptr);
  *from_len = static_cast<socklen_t>(l);
  if (rc != 0) {
    // Winsock treats a too long datagram as an error, so unlike on POSIX the result is -1 and only
    // *truncated sets it apart from other failures.
    if (WSAGetLastError() == WSAEMSGSIZE) *truncated = true;
    return -1;
  }
  return static_cast<long>(got);
#else
  // The socket is created in blocking mode, so this flag is what makes an empty queue return -1 at
  // once.
  return receive_posix(s, from, from_len, slices, count, truncated, MSG_DONTWAIT);
#endif
}

long udp_receive_waiting(UdpSocket s, int timeout_ms, sockaddr* from, socklen_t* from_len,
                         IoSlice* slices, int count, bool* truncated) {
  *truncated = false;
#ifdef _WIN32
  // A timeout and a failed wait both end as -1 with *truncated false.
  if (udp_wait_readable(s, timeout_ms) != 1) return -1;
  return udp_receive(s, from, from_len, slices, count, truncated);
#else
  (void)timeout_ms;  // the socket's receive timeout bounds the wait
  // Without MSG_DONTWAIT the call blocks until a datagram comes or the time set by
  // udp_set_recv_timeout() runs out.
  return receive_posix(s, from, from_len, slices, count, truncated, 0);
#endif
}

}  // namespace zc::platform
