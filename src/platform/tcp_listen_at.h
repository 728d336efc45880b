// A TCP listener on a port the caller names, for the tools' services (the
// tunnel's own listeners always take a system-chosen port: tcp_listen).
#pragma once

#include <cstdint>

#include "platform/tcp_socket.h"

namespace zc::platform {

// A non-blocking socket listening on `ipv4`:`port` (host order; port 0: any),
// the port it got written to *bound; kNoTcpSocket on failure (see
// last_system_error()).
TcpSocket tcp_listen_at(uint32_t ipv4, uint16_t port, int backlog, uint16_t* bound);

}  // namespace zc::platform
