// Peer addresses of the direct paths, the candidates each was tried at and the
// list this host posted. No export returns them, so the host reads them from
// the library's log lines through the log callback.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace zc::host {

// Installs the log callback (library log mode 3) and passes every line on as
// `forward_mode` asks: 1 standard output, 2 the system debug channel, other
// values drop it. Call before initialize_zelkoraconn.
void install_peer_log(int forward_mode);

// "ADDR:PORT" of the machine's direct socket, from the connected line of its
// latest rendezvous attempt; empty before one connected.
std::string peer_of(uint64_t machine_id);

// How the machine's direct peer was met: "candidate-K" when it is the K-th
// (from 1) of the candidates its connector tried, "answer" when the transport
// took the address that answered instead; empty before one connected. The
// candidates of each attempt are printed as "event=candidates id=ID list=..."
// when the attempt ends.
std::string via_of(uint64_t machine_id);

// "ADDR:PORT,..." of the latest post ("-" for none).
std::string posted_candidates();
void forget_posted();

// The line that opens a connector's attempt: its machine id.
std::optional<uint64_t> parse_rendezvous_start(const char* line);
// The connector's success line: the peer as "ADDR:PORT".
std::optional<std::string> parse_rendezvous_connected(const char* line);
// A candidate the connector tries: "ADDR:PORT".
std::optional<std::string> parse_candidate(const char* line);
// One entry of a post: its number (from 1) and "ADDR:PORT".
std::optional<std::pair<int, std::string>> parse_posted(const char* line);

}  // namespace zc::host
