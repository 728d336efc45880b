// The per-machine connector: one rendezvous attempt against every candidate
// address of the record, then a hello a second until the peer answers.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "peers/peer_address.h"
#include "peers/peer_context.h"
#include "peers/remote_machine_info.h"
#include "peers/socket_state.h"

namespace zc::peers {

// Between hellos the loop wakes this often to notice an abort or a dead socket.
inline constexpr uint32_t kHelloPollMs = 20;
inline constexpr uint64_t kHelloIntervalUs = 1'000'000;
inline constexpr int kRendezvousMss = 1000;

// The thread body. It takes no table lock: it reads the record's fixed fields
// and abort_connect, and publishes its result with single atomic stores.
void run_connector(RemoteMachineInfo& rec, PeerContext& ctx, const SocketStateQuery& state);

// A rendezvous-mode socket on `local_port`, connected against all candidates
// at once with the two ids as pair words; kInvalidSocket when none answered
// within the transport's deadline or `abort` was set.
UDTSOCKET connect_rendezvous(std::span<const PeerAddress> candidates, uint16_t local_port,
                             uint64_t machine_id, uint64_t own_machine_id,
                             const std::atomic<uint8_t>& abort, const SocketStateQuery& state);

}  // namespace zc::peers
