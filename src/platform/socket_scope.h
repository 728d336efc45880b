// Keeps the system's socket library started while a tool uses sockets without
// the transport (which starts it in udt_startup).
#pragma once

namespace zc::platform {

class SocketScope {
 public:
  SocketScope();
  ~SocketScope();
  SocketScope(const SocketScope&) = delete;
  SocketScope& operator=(const SocketScope&) = delete;
  // False when the socket library could not be started.
  bool ok() const { return ok_; }

 private:
  bool ok_ = true;
};

}  // namespace zc::platform
