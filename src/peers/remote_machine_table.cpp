#include "peers/remote_machine_table.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "log/debug_log.h"
#include "peers/connector.h"
#include "path/speed_probe.h"
#include "transport/port_timer.h"

namespace zc::peers {

using transport::CPortTimer;

CRemoteMachineTable::CRemoteMachineTable(PeerContext& ctx)
    : CRemoteMachineTable(ctx, transport_state_query()) {}

CRemoteMachineTable::CRemoteMachineTable(PeerContext& ctx, SocketStateQuery state_query)
    : ctx_(ctx), state_query_(std::move(state_query)) {}

CRemoteMachineTable::~CRemoteMachineTable() { erase_all(); }

RemoteMachineInfo* CRemoteMachineTable::find(uint64_t machine_id) const {
  for (const Record& r : records_)
    if (r->machine_id == machine_id) return r.get();
  return nullptr;
}

bool CRemoteMachineTable::is_connected_state(UDTSOCKET s) const {
  return state_query_(s) == transport::CONNECTED;
}

template <typename Pred>
void CRemoteMachineTable::erase_if_locked(Pred remove) {
  std::vector<Record> doomed;
  auto keep = records_.begin();
  for (auto it = records_.begin(); it != records_.end(); ++it) {
    if (remove(**it))
      doomed.push_back(std::move(*it));
    else
      *keep++ = std::move(*it);
  }
  records_.erase(keep, records_.end());
  // Every connector is told first, so finalisation waits about one abort poll
  // in all rather than one per machine.
  for (Record& r : doomed) r->abort_connect.store(1);
  for (Record& r : doomed) {
    if (r->connector_thread.joinable()) r->connector_thread.join();
    if (UDTSOCKET s = r->udt_socket.load(); s != 0) transport::udt_close(s);
  }
}

void CRemoteMachineTable::start_connector(RemoteMachineInfo& rec) {
  try {
    rec.connector_thread =
        std::thread(run_connector, std::ref(rec), std::ref(ctx_), std::cref(state_query_));
  } catch (const std::system_error& e) {
    debug_log("start_connector: machine(0x%llx) thread error: %s\n",
              static_cast<unsigned long long>(rec.machine_id), e.what());
  }
}

void CRemoteMachineTable::add_machine(uint64_t machine_id, uint64_t own_machine_id,
                                      std::string_view name, const PeerAddress* addresses,
                                      uint16_t count) {
  auto rec = std::make_unique<RemoteMachineInfo>();
  rec->machine_id = machine_id;
  rec->own_machine_id = own_machine_id;
  const size_t n = std::min(name.size(), kMachineNameMax);
  std::memcpy(rec->name, name.data(), n);
  if (addresses && count) rec->addresses.assign(addresses, addresses + count);

  std::lock_guard<std::mutex> hold(lock_);
  erase_if_locked([&](const RemoteMachineInfo& r) { return r.machine_id == machine_id; });
  records_.push_back(std::move(rec));
  start_connector(*records_.back());
}

void CRemoteMachineTable::erase_all() {
  std::lock_guard<std::mutex> hold(lock_);
  erase_if_locked([](const RemoteMachineInfo&) { return true; });
}

void CRemoteMachineTable::erase_unconnected() {
  std::lock_guard<std::mutex> hold(lock_);
  erase_if_locked([](const RemoteMachineInfo& r) { return !r.connected.load(); });
}

void CRemoteMachineTable::erase_not_listed(const std::vector<uint64_t>& listed) {
  std::lock_guard<std::mutex> hold(lock_);
  erase_if_locked([&](const RemoteMachineInfo& r) {
    return std::find(listed.begin(), listed.end(), r.machine_id) == listed.end();
  });
}

bool CRemoteMachineTable::contains(uint64_t machine_id) const {
  std::lock_guard<std::mutex> hold(lock_);
  return find(machine_id) != nullptr;
}

std::vector<MachineSnapshot> CRemoteMachineTable::snapshot() const {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<MachineSnapshot> out;
  out.reserve(records_.size());
  for (const Record& r : records_) {
    MachineSnapshot s{};
    s.machine_id = r->machine_id;
    s.own_machine_id = r->own_machine_id;
    // connected first: a record seen connected also shows its socket.
    s.connected = r->connected.load();
    s.udt_socket = r->udt_socket.load();
    s.last_recv_time = r->last_recv_time.load();
    s.state = r->state.load();
    s.restart_count = r->restart_count.load();
    s.path = r->path;
    std::memcpy(s.name, r->name, sizeof s.name);
    s.addresses = r->addresses;
    s.account = r->account;
    out.push_back(std::move(s));
  }
  return out;
}

UDTSOCKET CRemoteMachineTable::socket_of(uint64_t machine_id) const {
  std::lock_guard<std::mutex> hold(lock_);
  const RemoteMachineInfo* r = find(machine_id);
  if (!r || !r->connected.load()) return 0;
  const UDTSOCKET s = r->udt_socket.load();
  return is_connected_state(s) ? s : 0;
}

void CRemoteMachineTable::restart_connector(RemoteMachineInfo& rec) {
  const uint32_t count = rec.restart_count.load() + 1;
  // Saturates: a refused record is asked again on every pass.
  if (count <= kMaxConnectorRestarts + 1) rec.restart_count.store(count);
  if (count > kMaxConnectorRestarts) return;
  rec.abort_connect.store(1);
  if (rec.connector_thread.joinable()) rec.connector_thread.join();
  // The broken socket is closed now rather than left for the collector: no
  // one reads it any more, and its id leaves the record here.
  if (UDTSOCKET s = rec.udt_socket.load(); s != 0) transport::udt_close(s);
  rec.connected.store(false);
  rec.udt_socket.store(0);
  rec.last_recv_time.store(0);
  rec.state.store(kStateNone);
  rec.abort_connect.store(0);
  start_connector(rec);
}

void CRemoteMachineTable::collect_sockets(std::vector<UDTSOCKET>& sockets) {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<uint64_t> broken;
  for (const Record& r : records_) {
    if (!r->connected.load()) continue;
    const UDTSOCKET s = r->udt_socket.load();
    const int st = state_query_(s);
    if (st == transport::CONNECTED) {
      sockets.push_back(s);
      continue;
    }
    debug_log("workrecv: socket(0x%x) machine(0x%llx) maybe closed, STATUS=%d.\n",
              static_cast<unsigned>(s), static_cast<unsigned long long>(r->machine_id), st);
    if (ctx_.relay_peer_ready(r->machine_id))
      restart_connector(*r);
    else
      broken.push_back(r->machine_id);
  }
  if (!broken.empty())
    erase_if_locked([&](const RemoteMachineInfo& r) {
      return std::find(broken.begin(), broken.end(), r.machine_id) != broken.end();
    });
}

void CRemoteMachineTable::syn_peer(uint64_t machine_id) { syn_peer_if(machine_id, nullptr); }

void CRemoteMachineTable::syn_peer(uint64_t machine_id, UDTSOCKET sock) {
  syn_peer_if(machine_id, &sock);
}

void CRemoteMachineTable::syn_peer_if(uint64_t machine_id, const UDTSOCKET* on_socket) {
  UDTSOCKET sock = 0;
  {
    std::lock_guard<std::mutex> hold(lock_);
    RemoteMachineInfo* r = find(machine_id);
    if (!r) return;
    if (on_socket && (*on_socket == 0 || r->udt_socket.load() != *on_socket)) {
      debug_log("syn_peer: machine(0x%llx) answer on socket(0x%x) ignored, not its socket\n",
                static_cast<unsigned long long>(machine_id), static_cast<unsigned>(*on_socket));
      return;
    }
    debug_log("machine(0x%llx) syn peer\n", static_cast<unsigned long long>(machine_id));
    r->state.store(kStateSynced);
    r->restart_count.store(0);
    r->abort_connect.store(1);
    sock = r->udt_socket.load();
  }
  if (sock != 0) ctx_.on_peer_synced(machine_id, sock);
}

uint64_t CRemoteMachineTable::machine_of(UDTSOCKET sock) const {
  if (sock <= 0) return 0;
  std::lock_guard<std::mutex> hold(lock_);
  for (const Record& r : records_)
    if (r->udt_socket.load() == sock) return r->machine_id;
  return 0;
}

void CRemoteMachineTable::update_last_recv(UDTSOCKET sock) {
  if (sock == 0) return;
  std::lock_guard<std::mutex> hold(lock_);
  for (const Record& r : records_)
    if (r->udt_socket.load() == sock) {
      r->last_recv_time.store(CPortTimer::now_us());
      return;
    }
}

bool CRemoteMachineTable::set_path(uint64_t machine_id, uint16_t path) {
  std::lock_guard<std::mutex> hold(lock_);
  RemoteMachineInfo* r = find(machine_id);
  if (!r || r->path == path) return false;
  r->path = path;
  return true;
}

relay::PathDecision CRemoteMachineTable::use_trans_path(uint64_t machine_id, bool client_side) {
  std::lock_guard<std::mutex> hold(lock_);
  RemoteMachineInfo* r = find(machine_id);
  if (!r) return {};
  const bool was_direct = r->sent_direct;
  const relay::PathDecision d =
      relay::use_trans_path(client_side, r->speed_test, r->path, r->sent_direct,
                            r->last_recv_time.load(), CPortTimer::now_us());
  // The client side's own choice, once per change (the arrival path has its own line).
  if (client_side && r->sent_direct != was_direct)
    debug_log("send path machine(0x%llx) path=%s average_rtt=%u\n",
              static_cast<unsigned long long>(machine_id), r->sent_direct ? "NAT" : "TS",
              r->speed_test.average_rtt());
  return d;
}

void CRemoteMachineTable::send_speed_probes(uint32_t user_id, uint32_t now_ms,
                                            const ProbeSender& send) {
  std::lock_guard<std::mutex> hold(lock_);
  for (const Record& r : records_) {
    if (!r->connected.load() || !relay::probes_enabled(r->own_machine_id)) continue;
    if (relay::note_probe_silence(r->speed_test, r->last_recv_time.load(), CPortTimer::now_us()))
      debug_log("speed test: machine(0x%llx) silent on its direct socket, measurement voided\n",
                static_cast<unsigned long long>(r->machine_id));
    const UDTSOCKET s = r->udt_socket.load();
    // A probe that had to wait for room would hold the table lock and stall
    // every tunnel; a full socket skips this round instead.
    if (s == 0 || transport::udt_send_space(s) < static_cast<int64_t>(relay::kProbeBytes)) continue;
    const protocol::Packet probe =
        relay::make_speed_probe(r->speed_test, user_id, r->machine_id, now_ms);
    if (probe) send(s, probe);
  }
}

void CRemoteMachineTable::on_speed_response(UDTSOCKET sock, protocol::MsgBytes message,
                                            uint32_t now_ms) {
  if (sock == 0) return;
  std::lock_guard<std::mutex> hold(lock_);
  for (const Record& r : records_)
    if (r->udt_socket.load() == sock) relay::take_speed_response(r->speed_test, message, now_ms);
}

void CRemoteMachineTable::set_account_config(uint64_t machine_id, const AccountConfig& cfg) {
  std::lock_guard<std::mutex> hold(lock_);
  RemoteMachineInfo* r = find(machine_id);
  if (!r) return;
  r->account = cfg;
  debug_log("set_account_config: machine(0x%llx) SameAccount=%u AccountName=%.50s\n",
            static_cast<unsigned long long>(machine_id), cfg.SameAccount, cfg.AccountName);
}

bool CRemoteMachineTable::get_account_config(uint64_t machine_id, AccountConfig& out) const {
  std::lock_guard<std::mutex> hold(lock_);
  const RemoteMachineInfo* r = find(machine_id);
  if (!r) return false;
  out = r->account;
  debug_log("get_account_config: machine(0x%llx) SameAccount=%u AccountName=%.50s\n",
            static_cast<unsigned long long>(machine_id), r->account.SameAccount,
            r->account.AccountName);
  return true;
}

}  // namespace zc::peers
