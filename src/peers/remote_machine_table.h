// The session's table of remote machines: one record per machine id, in the
// order the cloud reported them, each with its connector (run by the table's
// connector driver) and, once the rendezvous succeeded, its direct socket.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "log/refusal_log.h"
#include "path/path_choice.h"
#include "peers/connector.h"
#include "peers/peer_address.h"
#include "peers/peer_context.h"
#include "peers/remote_machine_info.h"
#include "peers/socket_state.h"
#include "protocol/packet.h"
#include "zelkoraconn.h"

namespace zc::peers {

// One record, copied under the lock.
struct MachineSnapshot {
  uint64_t machine_id, own_machine_id, last_recv_time;
  uint32_t state, restart_count;
  bool connected;
  UDTSOCKET udt_socket;
  uint16_t path;
  char name[kMachineNameMax + 1];
  std::vector<PeerAddress> addresses;
  AccountConfig account;
};

// Restarts of a machine's connector after its direct socket broke, counted
// since the peer last answered.
inline constexpr uint32_t kMaxConnectorRestarts = 5;
// Records in all: an account's machine list beyond it is not taken (the
// message's 16-bit count is only the wire's limit).
inline constexpr size_t kMaxMachineRecords = 16384;
// A record is replaced by a newer address list of its machine at most this
// often; what comes sooner is kept and applied once the limit allows.
inline constexpr uint64_t kReplaceIntervalUs = 5'000'000;

enum class Replace : uint8_t { kAlways, kLimited };

class CRemoteMachineTable {
 public:
  explicit CRemoteMachineTable(PeerContext& ctx);
  // Tests inject the socket-state query that the table and its connectors use.
  CRemoteMachineTable(PeerContext& ctx, SocketStateQuery state_query);
  ~CRemoteMachineTable();  // erase_all
  CRemoteMachineTable(const CRemoteMachineTable&) = delete;
  CRemoteMachineTable& operator=(const CRemoteMachineTable&) = delete;

  // Replaces any record of the machine, appends the new one (name cut to 50
  // characters) and starts its connector. A list equal to that of a record
  // whose attempt is still queued or running leaves that attempt alone.
  // With Replace::kLimited an existing record made less than
  // kReplaceIntervalUs ago keeps running and the list waits. False when the
  // list was not applied now (kept for later, or the table is full).
  bool add_machine(uint64_t machine_id, uint64_t own_machine_id, std::string_view name,
                   const PeerAddress* addresses, uint16_t count,
                   Replace replace = Replace::kAlways);
  // Connectors running (attempts and hello loops) and the threads that drive them.
  size_t connectors_running() const;
  void erase_all();
  void erase_unconnected();
  void erase_not_listed(const std::vector<uint64_t>& listed);
  bool contains(uint64_t machine_id) const;
  std::vector<MachineSnapshot> snapshot() const;
  // The direct socket, or 0 unless connected and in the connected state.
  UDTSOCKET socket_of(uint64_t machine_id) const;
  // Once per receive-loop pass: appends every live direct socket; a socket
  // found no longer connected restarts its connector when the relay has a ready
  // peer entry for the machine and restarts remain, and erases the record
  // otherwise.
  void collect_sockets(std::vector<UDTSOCKET>& sockets);
  // A HEARTBEAT_RESP from the machine arrived on a direct socket.
  void syn_peer(uint64_t machine_id);
  // The same, acting only when `sock` is that machine's own direct socket: the
  // header's machine id comes from the peer, and one peer must not mark
  // another machine synchronised or stop its connector.
  void syn_peer(uint64_t machine_id, UDTSOCKET sock);
  // The machine whose direct socket `sock` is; 0 for none.
  uint64_t machine_of(UDTSOCKET sock) const;
  // A message was read from `sock`.
  void update_last_recv(UDTSOCKET sock);
  // Sets the record's path mark (kPathNat, kPathTs); true when it changed. The
  // caller re-sends its tunnels after this returned, with the lock released.
  bool set_path(uint64_t machine_id, uint16_t path);
  // The relay's path choice on the machine's record; the caller runs the
  // tunnel's on_path_changed when `changed` is set, after this returned.
  path::PathDecision use_trans_path(uint64_t machine_id, bool client_side);
  // One probe on every connected record whose direct socket has room for it,
  // sent by `send` under the table lock (so `send` must never take it).
  using ProbeSender = std::function<void(UDTSOCKET, const protocol::Packet&)>;
  void send_speed_probes(uint32_t user_id, uint32_t now_ms, const ProbeSender& send);
  // A CLD_MSG_SPEED_TEST_RESP arrived on `sock`.
  void on_speed_response(UDTSOCKET sock, protocol::MsgBytes message, uint32_t now_ms);
  void set_account_config(uint64_t machine_id, const AccountConfig& cfg);
  bool get_account_config(uint64_t machine_id, AccountConfig& out) const;

 private:
  using Record = std::shared_ptr<RemoteMachineInfo>;

  RemoteMachineInfo* find(uint64_t machine_id) const;
  bool is_connected_state(UDTSOCKET s) const;
  // Cancels the connectors of every record `remove` selects, closes their
  // sockets and drops them; no thread is waited for. Lock held.
  template <typename Pred>
  void erase_if_locked(Pred remove);
  // False when the restart was refused (too many since the peer last answered).
  bool restart_connector(RemoteMachineInfo& rec);
  void start_connector(const Record& rec);
  void append_locked(uint64_t machine_id, uint64_t own_machine_id, std::string_view name,
                     const PeerAddress* addresses, size_t count);
  void apply_pending_locked();
  void syn_peer_if(uint64_t machine_id, const UDTSOCKET* on_socket);

  PeerContext& ctx_;
  const SocketStateQuery state_query_;
  mutable std::mutex lock_;
  std::vector<Record> records_;
  RefusalLog full_log_, deferred_log_;
  // Last: destroyed first, after erase_all cancelled every connector.
  std::unique_ptr<CConnectorDriver> driver_;
};

}  // namespace zc::peers
