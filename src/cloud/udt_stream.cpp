/*
 * Passes the framing code's reads, writes and state queries to the transport sockets, turning a
 * full send buffer into a zero-byte result so that callers can wait and retry; other send errors
 * stay negative.
 */
#include "cloud/udt_stream.h"

#include "transport/udt.h"

namespace zc::cloud {

namespace {
constexpr int kNoRoomForData = 6001;
}

int UdtStream::readable_bytes(int socket) { return transport::udt_readable_bytes(socket); }

int UdtStream::recv(int socket, void* buf, int len) {
  return transport::udt_recv(socket, static_cast<char*>(buf), len, 0);
}

int UdtStream::send(int socket, const void* buf, int len) {
  const int n = transport::udt_send(socket, static_cast<const char*>(buf), len, 0);
  if (n < 0 && transport::udt_last_error().code() == kNoRoomForData) return 0;
  return n;
}

int UdtStream::state(int socket) { return transport::udt_get_state(socket); }

}  // namespace zc::cloud
