// Winsock form of the tunnel's local TCP sockets. Socket handles fit in 32
// bits (the system keeps them so for 32-bit processes), so they travel as int.
#include "platform/tcp_socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <climits>

namespace zc::platform {
namespace {

thread_local int t_error = 0;

SOCKET as_socket(TcpSocket s) { return static_cast<SOCKET>(static_cast<uintptr_t>(s)); }

TcpSocket as_handle(SOCKET s) {
  return s == INVALID_SOCKET ? kNoTcpSocket : static_cast<TcpSocket>(s);
}

// Not inherited by child processes, like SOCK_CLOEXEC.
SOCKET new_socket(int type, int protocol) {
  SOCKET s = WSASocketW(AF_INET, type, protocol, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  // Systems before Windows 7 SP1 reject the flag.
  if (s == INVALID_SOCKET && WSAGetLastError() == WSAEINVAL)
    s = WSASocketW(AF_INET, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED);
  return s;
}

bool set_nonblocking(SOCKET s) {
  u_long on = 1;
  return ioctlsocket(s, FIONBIO, &on) == 0;
}

// Tunnel sockets carry interactive traffic: small writes go out at once.
void set_nodelay(SOCKET s) {
  const BOOL one = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

sockaddr_in ipv4_address(uint32_t ipv4, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(ipv4);
  return a;
}

TcpSocket fail(SOCKET s, int error) {
  t_error = error;
  if (s != INVALID_SOCKET) closesocket(s);
  return kNoTcpSocket;
}

TcpSocket fail(SOCKET s) { return fail(s, WSAGetLastError()); }

}  // namespace

TcpSocket tcp_listen(uint32_t ipv4, int backlog, uint16_t* port) {
  return tcp_listen_at(ipv4, 0, backlog, port);
}

// TIME_WAIT does not block a bind on Windows: a named port needs no reuse option.
TcpSocket tcp_listen_at(uint32_t ipv4, uint16_t named_port, int backlog, uint16_t* port) {
  const SOCKET s = new_socket(SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return fail(s);
  // Without it another local program could bind the same port with
  // SO_REUSEADDR and take the tunnel's connections.
  const BOOL one = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  sockaddr_in a = ipv4_address(ipv4, named_port);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return fail(s);
  if (listen(s, backlog) != 0) return fail(s);
  int len = sizeof a;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) return fail(s);
  if (!set_nonblocking(s)) return fail(s);
  *port = ntohs(a.sin_port);
  return as_handle(s);
}

TcpSocket tcp_accept(TcpSocket listener) {
  const SOCKET s = accept(as_socket(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) return fail(s);
  if (!set_nonblocking(s)) return fail(s);
  set_nodelay(s);
  return as_handle(s);
}

TcpSocket tcp_connect(uint32_t ipv4, uint16_t port, uint32_t timeout_ms) {
  const SOCKET s = new_socket(SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return fail(s);
  if (!set_nonblocking(s)) return fail(s);
  sockaddr_in a = ipv4_address(ipv4, port);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (WSAGetLastError() != WSAEWOULDBLOCK) return fail(s);
    // A failed connect shows in the exception set, not as writable.
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    timeval tv{};
    tv.tv_sec = static_cast<long>(timeout_ms / 1000);
    tv.tv_usec = static_cast<long>(timeout_ms % 1000) * 1000;
    const int r = select(0, nullptr, &writable, &failed, &tv);
    if (r == 0) return fail(s, WSAETIMEDOUT);
    if (r < 0) return fail(s);
    int err = 0;
    int len = sizeof err;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0)
      return fail(s);
    if (err != 0 || FD_ISSET(s, &failed)) return fail(s, err != 0 ? err : WSAECONNREFUSED);
  }
  set_nodelay(s);
  return as_handle(s);
}

void tcp_close(TcpSocket s) {
  if (s != kNoTcpSocket) closesocket(as_socket(s));
}

void tcp_shutdown_send(TcpSocket s) {
  if (s != kNoTcpSocket) shutdown(as_socket(s), SD_SEND);
}

// Winsock has no way to keep a handle's value once its socket is closed.
bool tcp_reset(TcpSocket s) {
  if (s == kNoTcpSocket) return false;
  const linger abort_now{1, 0};
  setsockopt(as_socket(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort_now),
             sizeof abort_now);
  closesocket(as_socket(s));
  return false;
}

bool tcp_has_unread(TcpSocket s) {
  u_long n = 0;
  return s != kNoTcpSocket && ioctlsocket(as_socket(s), FIONREAD, &n) == 0 && n > 0;
}

// Closing a listening socket makes Winsock refuse new connections at once and
// ends any wait on it.
void tcp_close_listener(TcpSocket s) { tcp_close(s); }

long tcp_read(TcpSocket s, void* buf, size_t len) {
  const int n = recv(as_socket(s), static_cast<char*>(buf),
                     len > INT_MAX ? INT_MAX : static_cast<int>(len), 0);
  if (n >= 0) return n;
  t_error = WSAGetLastError();
  return t_error == WSAEWOULDBLOCK ? kTcpWouldBlock : kTcpError;
}

long tcp_write(TcpSocket s, const void* buf, size_t len) {
  const int n = send(as_socket(s), static_cast<const char*>(buf),
                     len > INT_MAX ? INT_MAX : static_cast<int>(len), 0);
  if (n >= 0) return n;
  t_error = WSAGetLastError();
  return t_error == WSAEWOULDBLOCK ? kTcpWouldBlock : kTcpError;
}

long tcp_write_gather(TcpSocket s, const TcpBuffer* bufs, size_t count) {
  WSABUF wsa[kTcpGatherMax];
  if (count > kTcpGatherMax) count = kTcpGatherMax;
  for (size_t i = 0; i < count; ++i) {
    wsa[i].buf = static_cast<char*>(const_cast<void*>(bufs[i].data));
    wsa[i].len = bufs[i].len > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(bufs[i].len);
  }
  DWORD sent = 0;
  if (WSASend(as_socket(s), wsa, static_cast<DWORD>(count), &sent, 0, nullptr, nullptr) == 0)
    return static_cast<long>(sent);
  t_error = WSAGetLastError();
  return t_error == WSAEWOULDBLOCK ? kTcpWouldBlock : kTcpError;
}

int tcp_error() { return t_error; }

int tcp_poll(std::vector<PollEntry>& entries, int timeout_ms) {
  // WSAPoll has no socket cap (select stops at FD_SETSIZE), but it refuses an
  // empty set and sockets without events: those entries are left out.
  std::vector<WSAPOLLFD> fds;
  std::vector<size_t> index;
  fds.reserve(entries.size());
  index.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    PollEntry& e = entries[i];
    e.readable = e.writable = false;
    if (e.socket == kNoTcpSocket || (!e.want_read && !e.want_write)) continue;
    WSAPOLLFD p{};
    p.fd = as_socket(e.socket);
    p.events = static_cast<short>((e.want_read ? POLLRDNORM : 0) | (e.want_write ? POLLWRNORM : 0));
    fds.push_back(p);
    index.push_back(i);
  }
  if (fds.empty()) {
    if (timeout_ms > 0) Sleep(static_cast<DWORD>(timeout_ms));
    return 0;
  }
  const int r = WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeout_ms);
  if (r < 0) {
    t_error = WSAGetLastError();
    return -1;
  }
  int ready = 0;
  for (size_t k = 0; k < fds.size(); ++k) {
    PollEntry& e = entries[index[k]];
    const short ev = fds[k].revents;
    const bool broken = (ev & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    e.readable = e.want_read && ((ev & POLLRDNORM) != 0 || broken);
    e.writable = e.want_write && ((ev & POLLWRNORM) != 0 || broken);
    if (e.readable || e.writable) ++ready;
  }
  return ready;
}

// Windows has no pipes to poll: a loopback datagram socket pair serves.
PollWaker::PollWaker() {
  const SOCKET r = new_socket(SOCK_DGRAM, IPPROTO_UDP);
  const SOCKET w = new_socket(SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in a = ipv4_address(INADDR_LOOPBACK, 0);
  int len = sizeof a;
  const bool ok = r != INVALID_SOCKET && w != INVALID_SOCKET &&
                  bind(r, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  getsockname(r, reinterpret_cast<sockaddr*>(&a), &len) == 0 &&
                  connect(w, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  set_nonblocking(r) && set_nonblocking(w);
  if (!ok) {
    if (r != INVALID_SOCKET) closesocket(r);
    if (w != INVALID_SOCKET) closesocket(w);
    return;
  }
  read_end_ = as_handle(r);
  write_end_ = as_handle(w);
}

PollWaker::~PollWaker() {
  tcp_close(read_end_);
  tcp_close(write_end_);
}

void PollWaker::wake() {
  const char c = 1;
  if (write_end_ != kNoTcpSocket) send(as_socket(write_end_), &c, 1, 0);
}

void PollWaker::drain() {
  char buf[64];
  while (read_end_ != kNoTcpSocket && recv(as_socket(read_end_), buf, sizeof buf, 0) > 0) {
  }
}

}  // namespace zc::platform
