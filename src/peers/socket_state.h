// The socket-state query the table and its connectors ask; the transport's
// own unless a test injects one.
#pragma once

#include <functional>

#include "transport/udt.h"

namespace zc::peers {

using SocketStateQuery = std::function<int(transport::UDTSOCKET)>;

inline SocketStateQuery transport_state_query() {
  return [](transport::UDTSOCKET s) { return static_cast<int>(transport::udt_get_state(s)); };
}

}  // namespace zc::peers
