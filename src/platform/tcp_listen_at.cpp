/*
 * Creates a non-blocking, close-on-exec socket, binds it, listens, and asks the system which port
 * it got.
 */
#ifndef _WIN32
#include "platform/tcp_listen_at.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace zc::platform {

TcpSocket tcp_listen_at(uint32_t ipv4, uint16_t port, int backlog, uint16_t* bound) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return kNoTcpSocket;
  // A restarted service gets its port back while old connections linger in TIME_WAIT.
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(ipv4);
  socklen_t len = sizeof a;
  // getsockname overwrites `a`, so with port 0 the port read from it below is the one the system
  // chose.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // close() may change errno, so the cause of the failure is kept across it for the caller.
    const int err = errno;
    close(fd);
    errno = err;
    return kNoTcpSocket;
  }
  *bound = ntohs(a.sin_port);
  return fd;
}

}  // namespace zc::platform
#endif
