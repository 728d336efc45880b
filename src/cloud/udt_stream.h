// The framing's view of the library's own transport sockets.
#pragma once

#include "protocol/frame_stream.h"

namespace zc::cloud {

class UdtStream final : public protocol::FrameStream {
 public:
  int readable_bytes(int socket) override;
  int recv(int socket, void* buf, int len) override;
  // The transport's "no room for the data" (6001) is reported as 0 bytes accepted.
  int send(int socket, const void* buf, int len) override;
  int state(int socket) override;
};

}  // namespace zc::cloud
