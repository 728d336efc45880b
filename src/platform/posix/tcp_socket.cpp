#include "platform/tcp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace zc::platform {
namespace {

thread_local int t_error = 0;

bool set_nonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL, 0);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Tunnel sockets carry interactive traffic: small writes go out at once.
void set_nodelay(int fd) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

sockaddr_in ipv4_address(uint32_t ipv4, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(ipv4);
  return a;
}

int fail(int fd) {
  t_error = errno;
  if (fd >= 0) close(fd);
  return kNoTcpSocket;
}

}  // namespace

TcpSocket tcp_listen(uint32_t ipv4, int backlog, uint16_t* port) {
  return tcp_listen_at(ipv4, 0, backlog, port);
}

TcpSocket tcp_listen_at(uint32_t ipv4, uint16_t named_port, int backlog, uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(-1);
  if (named_port != 0) {
    // Without it the port stays taken while old connections are in TIME_WAIT.
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  sockaddr_in a = ipv4_address(ipv4, named_port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return fail(fd);
  if (listen(fd, backlog) != 0) return fail(fd);
  socklen_t len = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return fail(fd);
  if (!set_nonblocking(fd)) return fail(fd);
  *port = ntohs(a.sin_port);
  return fd;
}

TcpSocket tcp_accept(TcpSocket listener) {
  // Linux does not pass O_NONBLOCK on to accepted sockets: ask for it.
  const int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return fail(-1);
  set_nodelay(fd);
  return fd;
}

TcpSocket tcp_connect(uint32_t ipv4, uint16_t port, uint32_t timeout_ms) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(-1);
  sockaddr_in a = ipv4_address(ipv4, port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EINPROGRESS) return fail(fd);
    pollfd p{fd, POLLOUT, 0};
    int r;
    do {
      r = poll(&p, 1, static_cast<int>(timeout_ms));
    } while (r < 0 && errno == EINTR);
    if (r <= 0) {
      if (r == 0) errno = ETIMEDOUT;
      return fail(fd);
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return fail(fd);
    if (err != 0) {
      errno = err;
      return fail(fd);
    }
  }
  set_nodelay(fd);
  return fd;
}

void tcp_close(TcpSocket s) {
  if (s >= 0) close(s);
}

void tcp_shutdown_send(TcpSocket s) {
  if (s >= 0) shutdown(s, SHUT_WR);
}

bool tcp_reset(TcpSocket s) {
  if (s < 0) return false;
  const linger abort_now{1, 0};
  setsockopt(s, SOL_SOCKET, SO_LINGER, &abort_now, sizeof abort_now);
  // dup2 drops the connection's last reference (with zero linger: a reset) and
  // puts a bare socket under the same number in one step.
  const int stand_in = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (stand_in < 0 || dup2(stand_in, s) < 0) {
    if (stand_in >= 0) close(stand_in);
    close(s);
    return false;
  }
  close(stand_in);
  return true;
}

bool tcp_has_unread(TcpSocket s) {
  int n = 0;
  return s >= 0 && ioctl(s, FIONREAD, &n) == 0 && n > 0;
}

void tcp_close_listener(TcpSocket s) {
  if (s < 0) return;
  shutdown(s, SHUT_RDWR);
  close(s);
}

long tcp_read(TcpSocket s, void* buf, size_t len) {
  for (;;) {
    const ssize_t n = recv(s, buf, len, 0);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    t_error = errno;
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? kTcpWouldBlock : kTcpError;
  }
}

long tcp_write(TcpSocket s, const void* buf, size_t len) {
  for (;;) {
    const ssize_t n = send(s, buf, len, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    t_error = errno;
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? kTcpWouldBlock : kTcpError;
  }
}

long tcp_write_gather(TcpSocket s, const TcpBuffer* bufs, size_t count) {
  iovec iov[kTcpGatherMax];
  if (count > kTcpGatherMax) count = kTcpGatherMax;
  for (size_t i = 0; i < count; ++i) {
    iov[i].iov_base = const_cast<void*>(bufs[i].data);
    iov[i].iov_len = bufs[i].len;
  }
  msghdr m{};
  m.msg_iov = iov;
  m.msg_iovlen = count;
  for (;;) {
    const ssize_t n = sendmsg(s, &m, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    t_error = errno;
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? kTcpWouldBlock : kTcpError;
  }
}

int tcp_error() { return t_error; }

int tcp_poll(std::vector<PollEntry>& entries, int timeout_ms) {
  std::vector<pollfd> fds(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    fds[i].fd = entries[i].socket;
    fds[i].events = static_cast<short>((entries[i].want_read ? POLLIN : 0) |
                                       (entries[i].want_write ? POLLOUT : 0));
  }
  const int r = poll(fds.data(), fds.size(), timeout_ms);
  if (r < 0) {
    t_error = errno;
    return errno == EINTR ? 0 : -1;
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    const short ev = fds[i].revents;
    entries[i].readable = entries[i].want_read && (ev & (POLLIN | POLLHUP | POLLERR)) != 0;
    entries[i].writable = entries[i].want_write && (ev & (POLLOUT | POLLHUP | POLLERR)) != 0;
  }
  return r;
}

PollWaker::PollWaker() {
  int fds[2];
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
    read_end_ = fds[0];
    write_end_ = fds[1];
  }
}

PollWaker::~PollWaker() {
  tcp_close(read_end_);
  tcp_close(write_end_);
}

void PollWaker::wake() {
  const char c = 1;
  if (write_end_ >= 0) (void)!write(write_end_, &c, 1);
}

void PollWaker::drain() {
  char buf[64];
  while (read_end_ >= 0 && read(read_end_, buf, sizeof buf) > 0) {
  }
}

}  // namespace zc::platform
