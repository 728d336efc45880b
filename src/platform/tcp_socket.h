// Local TCP sockets of the desktop tunnel: loopback listeners, accepted and
// connected sockets in non-blocking mode, and one readiness wait over many of
// them. Socket handles are the system's (file descriptors on POSIX).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zc::platform {

using TcpSocket = int;
inline constexpr TcpSocket kNoTcpSocket = -1;

// A non-blocking socket listening on `ipv4` (host order) with a system-chosen
// port, written to *port; kNoTcpSocket on failure (nothing left open).
TcpSocket tcp_listen(uint32_t ipv4, int backlog, uint16_t* port);
// The same on a port the caller names (0: any), for the tools' services; the
// port it got is written to *bound. A restarted service gets its port back
// while old connections linger.
TcpSocket tcp_listen_at(uint32_t ipv4, uint16_t port, int backlog, uint16_t* bound);
// One pending connection, switched to non-blocking mode; kNoTcpSocket when none.
TcpSocket tcp_accept(TcpSocket listener);
// Connects to ipv4:port within `timeout_ms`, then switches to non-blocking
// mode; kNoTcpSocket on failure or timeout.
TcpSocket tcp_connect(uint32_t ipv4, uint16_t port, uint32_t timeout_ms);
void tcp_close(TcpSocket s);
// Ends the sending direction (the peer reads the end of the stream); the
// socket stays open and keeps its handle.
void tcp_shutdown_send(TcpSocket s);
// Aborts the connection: the peer reads a reset, not the end of the stream.
// Where the system allows, the handle stays open on a socket connected to
// nothing, so that its number is not handed out again before tcp_close: true
// then; false when the handle was closed instead.
bool tcp_reset(TcpSocket s);
// Whether bytes the peer sent wait unread in the socket.
bool tcp_has_unread(TcpSocket s);
// Closes a listening socket so that it refuses connections at once, even while
// another thread's poll still holds a reference to it.
void tcp_close_listener(TcpSocket s);

// Results of tcp_read and tcp_write beyond a byte count.
inline constexpr long kTcpWouldBlock = -1;
inline constexpr long kTcpError = -2;
// Bytes read (0: the peer closed), kTcpWouldBlock or kTcpError (see tcp_error()).
long tcp_read(TcpSocket s, void* buf, size_t len);
// Bytes written, kTcpWouldBlock or kTcpError; never raises SIGPIPE.
long tcp_write(TcpSocket s, const void* buf, size_t len);
// One write of several buffers in order (at most kTcpGatherMax), with the
// results of tcp_write.
struct TcpBuffer {
  const void* data;
  size_t len;
};
inline constexpr size_t kTcpGatherMax = 64;
long tcp_write_gather(TcpSocket s, const TcpBuffer* bufs, size_t count);
// The error number of the calling thread's last failed tcp_* call.
int tcp_error();

struct PollEntry {
  TcpSocket socket = kNoTcpSocket;
  bool want_read = false;
  bool want_write = false;
  // Results: readable also on end of stream, hang-up or error.
  bool readable = false;
  bool writable = false;
};
// Waits up to `timeout_ms` until an entry is ready; the number of ready
// entries, 0 on timeout, -1 on error (see tcp_error()).
int tcp_poll(std::vector<PollEntry>& entries, int timeout_ms);

// A self-signalling handle that wakes a tcp_poll from another thread.
class PollWaker {
 public:
  PollWaker();
  ~PollWaker();
  PollWaker(const PollWaker&) = delete;
  PollWaker& operator=(const PollWaker&) = delete;
  // The handle to poll for reading.
  TcpSocket handle() const { return read_end_; }
  void wake();
  // Consumes every pending wake.
  void drain();

 private:
  TcpSocket read_end_ = kNoTcpSocket;
  TcpSocket write_end_ = kNoTcpSocket;
};

}  // namespace zc::platform
