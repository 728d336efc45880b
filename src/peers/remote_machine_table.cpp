#include "peers/remote_machine_table.h"

#include <algorithm>
#include <cstring>

#include "log/debug_log.h"
#include "path/speed_probe.h"
#include "peers/connector.h"
#include "transport/port_timer.h"

namespace zc::peers {

using transport::CPortTimer;

CRemoteMachineTable::CRemoteMachineTable(PeerContext& ctx)
    : CRemoteMachineTable(ctx, transport_state_query()) {}

CRemoteMachineTable::CRemoteMachineTable(PeerContext& ctx, SocketStateQuery state_query)
    : ctx_(ctx),
      state_query_(std::move(state_query)),
      driver_(std::make_unique<CConnectorDriver>(ctx_, state_query_)) {}

// The connectors hold references to ctx_ and state_query_, so they must be joined before the
// members go; destroying a std::thread that is still joinable would also end the process.
CRemoteMachineTable::~CRemoteMachineTable() { erase_all(); }

// The caller must hold the lock, and the pointer is good only while it does: another thread may
// erase the record afterwards.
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
  // The driver drops a cancelled connector on its next pass (an attempt's own
  // socket with it); the record lives on with the driver's reference until then.
  for (Record& r : doomed) {
    UDTSOCKET s = 0;
    {
      std::lock_guard<std::mutex> g(r->job_mu);
      r->abort_connect.store(1);
      s = r->udt_socket.load();
    }
    if (s != 0) transport::udt_close(s);
  }
}

void CRemoteMachineTable::start_connector(const Record& rec) {
  try {
    driver_->start(rec);
  } catch (const std::exception& e) {
    debug_log("start_connector: machine(0x%llx) error: %s\n",
              static_cast<unsigned long long>(rec->machine_id), e.what());
  }
}

size_t CRemoteMachineTable::connectors_running() const { return driver_->running(); }

void CRemoteMachineTable::append_locked(uint64_t machine_id, uint64_t own_machine_id,
                                        std::string_view name, const PeerAddress* addresses,
                                        size_t count) {
  auto rec = std::make_shared<RemoteMachineInfo>();
  rec->machine_id = machine_id;
  rec->own_machine_id = own_machine_id;
  rec->created_us = CPortTimer::now_us();
  const size_t n = std::min(name.size(), kMachineNameMax);
  std::memcpy(rec->name, name.data(), n);
  if (addresses && count) rec->addresses.assign(addresses, addresses + count);
  erase_if_locked([&](const RemoteMachineInfo& r) { return r.machine_id == machine_id; });
  records_.push_back(std::move(rec));
  start_connector(records_.back());
}

namespace {

bool same_list(const RemoteMachineInfo& r, uint64_t own_machine_id, std::string_view name,
               const PeerAddress* addresses, size_t count) {
  const std::string_view cut = name.substr(0, kMachineNameMax);
  if (r.own_machine_id != own_machine_id || cut != std::string_view(r.name) ||
      r.addresses.size() != (addresses ? count : 0))
    return false;
  for (size_t i = 0; i < r.addresses.size(); ++i)
    if (std::strncmp(r.addresses[i].ip, addresses[i].ip, sizeof addresses[i].ip) != 0 ||
        r.addresses[i].port != addresses[i].port)
      return false;
  return true;
}

// The record's connector is queued or in its attempt: nothing published yet,
// nothing cancelled.
bool attempt_pending(const RemoteMachineInfo& r) {
  return r.state.load() == kStateNone && !r.connected.load() && r.abort_connect.load() == 0;
}

}  // namespace

bool CRemoteMachineTable::add_machine(uint64_t machine_id, uint64_t own_machine_id,
                                      std::string_view name, const PeerAddress* addresses,
                                      uint16_t count, Replace replace) {
  std::lock_guard<std::mutex> hold(lock_);
  RemoteMachineInfo* existing = find(machine_id);
  uint32_t suppressed = 0;
  if (!existing && records_.size() >= kMaxMachineRecords) {
    if (full_log_.due(CPortTimer::now_us(), &suppressed))
      debug_log(
          "add_machine: machine(0x%llx) not taken, the table holds %zu machines (%u more "
          "not logged)\n",
          static_cast<unsigned long long>(machine_id), records_.size(), suppressed);
    return false;
  }
  // The cloud may answer one query twice. A second attempt with the same pair
  // words on the same port would compete with the running one for the peer's
  // handshakes; the old one, cancelled and closed a driver pass later, may
  // already have taken the peer's, and both sides would then wait out the
  // attempt deadline. The running attempt already aims at this list.
  if (existing && attempt_pending(*existing) &&
      same_list(*existing, own_machine_id, name, addresses, count)) {
    existing->pending.reset();
    return true;
  }
  if (existing && replace == Replace::kLimited &&
      CPortTimer::now_us() - existing->created_us < kReplaceIntervalUs) {
    auto p = std::make_unique<RemoteMachineInfo::Pending>();
    p->name.assign(name.substr(0, kMachineNameMax));
    if (addresses && count) p->addresses.assign(addresses, addresses + count);
    existing->pending = std::move(p);
    if (deferred_log_.due(CPortTimer::now_us(), &suppressed))
      debug_log(
          "add_machine: machine(0x%llx) replaced again too soon, its new list waits (%u "
          "more not logged)\n",
          static_cast<unsigned long long>(machine_id), suppressed);
    return false;
  }
  append_locked(machine_id, own_machine_id, name, addresses, count);
  return true;
}

// A waiting list replaces its record once the limit has passed and the
// record's attempt ended.
void CRemoteMachineTable::apply_pending_locked() {
  const uint64_t now = CPortTimer::now_us();
  std::vector<Record> due;
  for (const Record& r : records_)
    if (r->pending && now - r->created_us >= kReplaceIntervalUs && !r->attempt_running.load())
      due.push_back(r);
  for (const Record& r : due) {
    const std::unique_ptr<RemoteMachineInfo::Pending> p = std::move(r->pending);
    append_locked(r->machine_id, r->own_machine_id, p->name, p->addresses.data(),
                  p->addresses.size());
  }
}

void CRemoteMachineTable::erase_all() {
  std::lock_guard<std::mutex> hold(lock_);
  erase_if_locked([](const RemoteMachineInfo&) { return true; });
}

// Also drops machines whose rendezvous is still under way, because connected stays false until the
// connector publishes its result.
void CRemoteMachineTable::erase_unconnected() {
  std::lock_guard<std::mutex> hold(lock_);
  erase_if_locked([](const RemoteMachineInfo& r) { return !r.connected.load(); });
}

void CRemoteMachineTable::erase_not_listed(const std::vector<uint64_t>& listed) {
  // Sorted once: a list of thousands against a table of thousands.
  std::vector<uint64_t> sorted(listed);
  std::sort(sorted.begin(), sorted.end());
  std::lock_guard<std::mutex> hold(lock_);
  erase_if_locked([&](const RemoteMachineInfo& r) {
    return !std::binary_search(sorted.begin(), sorted.end(), r.machine_id);
  });
}

bool CRemoteMachineTable::contains(uint64_t machine_id) const {
  std::lock_guard<std::mutex> hold(lock_);
  return find(machine_id) != nullptr;
}

// The copies stay usable after the lock is released. Connectors write their atomics without this
// lock, so one snapshot may mix values from before and after a publication.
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

// The flag alone is not enough: it stays true after a socket breaks until collect_sockets handles
// the record, so the transport is asked as well.
UDTSOCKET CRemoteMachineTable::socket_of(uint64_t machine_id) const {
  std::lock_guard<std::mutex> hold(lock_);
  const RemoteMachineInfo* r = find(machine_id);
  if (!r || !r->connected.load()) return 0;
  const UDTSOCKET s = r->udt_socket.load();
  return is_connected_state(s) ? s : 0;
}

bool CRemoteMachineTable::restart_connector(RemoteMachineInfo& rec) {
  const uint32_t count = rec.restart_count.load() + 1;
  if (count <= kMaxConnectorRestarts + 1) rec.restart_count.store(count);
  if (count > kMaxConnectorRestarts) return false;
  UDTSOCKET s = 0;
  {
    // The running connector (its hello loop) belongs to the old generation
    // and ends on the driver's next pass.
    std::lock_guard<std::mutex> g(rec.job_mu);
    rec.generation.fetch_add(1);
    s = rec.udt_socket.load();
    rec.connected.store(false);
    rec.udt_socket.store(0);
    rec.last_recv_time.store(0);
    rec.state.store(kStateNone);
    rec.abort_connect.store(0);
  }
  // The broken socket is closed now rather than left for the collector: no
  // one reads it any more, and its id leaves the record here.
  if (s != 0) transport::udt_close(s);
  for (const Record& r : records_)
    if (r.get() == &rec) start_connector(r);
  return true;
}

void CRemoteMachineTable::collect_sockets(std::vector<UDTSOCKET>& sockets) {
  std::lock_guard<std::mutex> hold(lock_);
  apply_pending_locked();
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
    // A record refused a restart would keep its dead socket and its
    // synchronised state for good: a vanished peer stayed listed. The cloud's
    // next list of the machine brings a fresh record.
    if (!ctx_.relay_peer_ready(r->machine_id) || !restart_connector(*r))
      broken.push_back(r->machine_id);
    else
      ctx_.on_connector_restarted(r->machine_id);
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

// A null on_socket accepts the answer whatever socket it came on. The socket value is copied out
// so that on_peer_synced runs after the lock is released, as PeerContext requires.
void CRemoteMachineTable::syn_peer_if(uint64_t machine_id, const UDTSOCKET* on_socket) {
  UDTSOCKET sock = 0;
  {
    std::lock_guard<std::mutex> hold(lock_);
    RemoteMachineInfo* r = find(machine_id);
    if (!r) return;
    // Zero is refused explicitly: a record without a socket also holds 0 and would otherwise
    // match.
    if (on_socket && (*on_socket == 0 || r->udt_socket.load() != *on_socket)) {
      debug_log("syn_peer: machine(0x%llx) answer on socket(0x%x) ignored, not its socket\n",
                static_cast<unsigned long long>(machine_id), static_cast<unsigned>(*on_socket));
      return;
    }
    debug_log("machine(0x%llx) syn peer\n", static_cast<unsigned long long>(machine_id));
    r->state.store(kStateSynced);
    // An answer gives the machine its full number of restarts back. Setting the abort byte ends
    // the hello loop but leaves the socket open; the finished thread is joined later, on restart
    // or erase.
    r->restart_count.store(0);
    r->abort_connect.store(1);
    sock = r->udt_socket.load();
  }
  if (sock != 0) ctx_.on_peer_synced(machine_id, sock);
}

uint64_t CRemoteMachineTable::machine_of(UDTSOCKET sock) const {
  // Records without a socket hold 0, so looking up 0 would return the first of them instead of no
  // machine.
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

// False covers both an unknown machine and an unchanged mark, so the caller has nothing to re-send
// in either case.
bool CRemoteMachineTable::set_path(uint64_t machine_id, uint16_t path) {
  std::lock_guard<std::mutex> hold(lock_);
  RemoteMachineInfo* r = find(machine_id);
  if (!r || r->path == path) return false;
  r->path = path;
  return true;
}

path::PathDecision CRemoteMachineTable::use_trans_path(uint64_t machine_id, bool client_side) {
  std::lock_guard<std::mutex> hold(lock_);
  RemoteMachineInfo* r = find(machine_id);
  if (!r) return {};
  const bool was_direct = r->sent_direct;
  const path::PathDecision d =
      path::use_trans_path(client_side, r->speed_test, r->path, r->sent_direct,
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
    if (!r->connected.load() || !path::probes_enabled(r->own_machine_id)) continue;
    if (path::note_probe_silence(r->speed_test, r->last_recv_time.load(), CPortTimer::now_us()))
      debug_log("speed test: machine(0x%llx) silent on its direct socket, measurement voided\n",
                static_cast<unsigned long long>(r->machine_id));
    const UDTSOCKET s = r->udt_socket.load();
    // A probe that had to wait for room would hold the table lock and stall
    // every tunnel; a full socket skips this round instead.
    if (s == 0 || transport::udt_send_space(s) < static_cast<int64_t>(path::kProbeBytes)) continue;
    const protocol::Packet probe =
        path::make_speed_probe(r->speed_test, user_id, r->machine_id, now_ms);
    if (probe) send(s, probe);
  }
}

void CRemoteMachineTable::on_speed_response(UDTSOCKET sock, protocol::MsgBytes message,
                                            uint32_t now_ms) {
  if (sock == 0) return;
  std::lock_guard<std::mutex> hold(lock_);
  for (const Record& r : records_)
    if (r->udt_socket.load() == sock) path::take_speed_response(r->speed_test, message, now_ms);
}

void CRemoteMachineTable::set_account_config(uint64_t machine_id, const AccountConfig& cfg) {
  std::lock_guard<std::mutex> hold(lock_);
  RemoteMachineInfo* r = find(machine_id);
  if (!r) return;
  r->account = cfg;
  debug_log("set_account_config: machine(0x%llx) SameAccount=%u AccountName=%.50s\n",
            static_cast<unsigned long long>(machine_id), cfg.SameAccount, cfg.AccountName);
}

// For an unknown machine, out is left untouched and the result is false. The log prints at most 50
// characters of the account name.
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
