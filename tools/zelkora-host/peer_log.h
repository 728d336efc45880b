// Peer addresses of the direct paths. No export returns one, so the host
// reads them from the connector's log lines through the log callback.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zc::host {

// Installs the log callback (library log mode 3) and passes every line on as
// `forward_mode` asks: 1 standard output, 2 the system debug channel, other
// values drop it. Call before initialize_zelkoraconn.
void install_peer_log(int forward_mode);

// "ADDR:PORT" of the machine's direct socket, from the connected line of its
// latest rendezvous attempt; empty before one connected.
std::string peer_of(uint64_t machine_id);

// The line that opens a connector's attempt: its machine id.
std::optional<uint64_t> parse_rendezvous_start(const char* line);
// The connector's success line: the peer as "ADDR:PORT".
std::optional<std::string> parse_rendezvous_connected(const char* line);

}  // namespace zc::host
