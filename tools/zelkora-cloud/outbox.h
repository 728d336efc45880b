// What a protocol core asks its I/O layer to do: messages to send on
// connections and connections to close, in order.
#pragma once

#include <cstdint>
#include <vector>

namespace zc::devcloud {

using ConnId = uint64_t;

struct Outbox {
  struct Send {
    ConnId conn;
    std::vector<uint8_t> bytes;
  };
  std::vector<Send> sends;
  std::vector<ConnId> closes;

  bool empty() const { return sends.empty() && closes.empty(); }
};

}  // namespace zc::devcloud
