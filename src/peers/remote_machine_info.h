// One remote machine of the table. The fields the connector publishes are
// atomics: it writes them without the table lock, udt_socket first and
// connected last, so a reader that sees connected also sees the socket.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "path/speed_test.h"
#include "peers/peer_address.h"
#include "transport/udt.h"
#include "zelkoraconn.h"

namespace zc::peers {

using transport::UDTSOCKET;

inline constexpr uint32_t kStateNone = 0;
inline constexpr uint32_t kStateRendezvousDone = 1;
inline constexpr uint32_t kStateSynced = 2;

inline constexpr uint16_t kPathUnknown = 0;
inline constexpr uint16_t kPathNat = 1;
inline constexpr uint16_t kPathTs = 2;

inline constexpr size_t kMachineNameMax = 50;

struct RemoteMachineInfo {
  uint64_t machine_id = 0;
  uint64_t own_machine_id = 0;
  std::atomic<uint64_t> last_recv_time{0};
  std::atomic<uint32_t> restart_count{0};
  // A connector's run belongs to one generation; a restart starts the next.
  std::atomic<uint32_t> generation{0};
  // Held while the connector publishes its result and while an erase or a
  // restart cancels it, so neither waits for the other's thread.
  std::mutex job_mu;
  std::atomic<bool> attempt_running{false};
  uint64_t created_us = 0;  // when the record was made (the replacement limit)
  std::atomic<UDTSOCKET> udt_socket{0};
  std::atomic<uint32_t> state{kStateNone};
  std::atomic<bool> connected{false};
  std::atomic<uint8_t> abort_connect{0};
  char name[kMachineNameMax + 1] = {};
  std::vector<PeerAddress> addresses;  // never changed while the connector runs
  path::SpeedTestNAT speed_test;       // under the table lock
  uint16_t path = kPathUnknown;
  bool sent_direct = false;  // the client side's last path choice: under the table lock
  AccountConfig account{};
  // A newer address list that came before the record may be replaced: it
  // replaces the record once the limit allows and no attempt runs (table lock).
  struct Pending {
    std::string name;
    std::vector<PeerAddress> addresses;
  };
  std::unique_ptr<Pending> pending;
};

}  // namespace zc::peers
