// The narrow view of a transport socket that the framing needs. The session
// binds it to the library's own transport; tests bind it to an in-memory stream.
#pragma once

#include <cstdint>

namespace zc::protocol {

// Socket states as the transport reports them.
inline constexpr int kSocketConnected = 5;

class FrameStream {
 public:
  virtual ~FrameStream() = default;

  // Bytes that can be read now without waiting; -1 for an unknown, closed or
  // not yet connected socket.
  virtual int readable_bytes(int socket) = 0;
  // Reads up to `len` bytes; like the library's sockets it waits while nothing
  // is readable, so the framing never asks for more than readable_bytes gave.
  // Returns the bytes read, or -1 on an error.
  virtual int recv(int socket, void* buf, int len) = 0;
  // Hands bytes to the transport without waiting: the count it accepted, 0
  // when it has no room now, -1 on an error.
  virtual int send(int socket, const void* buf, int len) = 0;
  // The socket's state (kSocketConnected while connected).
  virtual int state(int socket) = 0;
  // Waits at most `max_ms` for the socket to change (bytes to read, room to
  // send, a new state); may return at once. The framing's polls call it.
  virtual void wait_io(int socket, uint32_t max_ms);
};

}  // namespace zc::protocol
