#include "peers/connector.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "log/debug_log.h"
#include "platform/addrinfo.h"
#include "platform/net.h"
#include "platform/thread.h"
#include "transport/port_timer.h"

namespace zc::peers {

using transport::CPortTimer;
using transport::kInvalidSocket;

namespace {

constexpr const char* kRule = "==========================================\n";

// Owns getaddrinfo results and frees them on every return path. A copy would free the same results
// twice, so pass it by reference only.
struct AddrInfoList {
  std::vector<addrinfo*> items;
  ~AddrInfoList() {
    for (addrinfo* a : items) freeaddrinfo(a);
  }
};

// Candidate texts are numeric only: a name from the cloud must not start a
// resolver wait that the abort byte cannot end.
addrinfo* resolve(const char* host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  // A null host with AI_PASSIVE yields the wildcard address, which is what bind needs; a given
  // host must be numeric text, so no name lookup takes place.
  hints.ai_flags = host ? (AI_NUMERICHOST | AI_NUMERICSERV) : (AI_PASSIVE | AI_NUMERICSERV);
  addrinfo* out = nullptr;
  const std::string service = std::to_string(port);
  const int rc = getaddrinfo(host, service.c_str(), &hints, &out);
  if (rc != 0) {
    // Only the local lookup is logged here; for a candidate the caller writes its own line.
    if (!host) debug_log("connect_rendezvous: getaddrinfo(%s) error: %d\n", service.c_str(), rc);
    return nullptr;
  }
  return out;
}

bool set_flag(UDTSOCKET s, int opt, bool value) {
  return transport::udt_setsockopt(s, 0, opt, &value, sizeof value) == 0;
}

void address_text(const sockaddr_in& a, char (&out)[INET_ADDRSTRLEN]) {
  if (!inet_ntop(AF_INET, &a.sin_addr, out, sizeof out)) std::strcpy(out, "?");
}

// The ip field may fill all 16 bytes without a terminator.
std::string ip_text(const PeerAddress& a) { return std::string(a.ip, strnlen(a.ip, sizeof a.ip)); }

}  // namespace

UDTSOCKET start_rendezvous(std::span<const PeerAddress> candidates, uint16_t local_port,
                           uint64_t machine_id, uint64_t own_machine_id) {
  AddrInfoList local;
  if (addrinfo* a = resolve(nullptr, local_port))
    local.items.push_back(a);
  else
    return kInvalidSocket;
  const addrinfo* self = local.items.front();

  const UDTSOCKET sock = transport::udt_create_socket(self->ai_family, self->ai_socktype, 0);
  if (sock == kInvalidSocket) {
    debug_log("connect_rendezvous: socket error- %s \n", transport::udt_last_error().message());
    return kInvalidSocket;
  }
  const int mss = kRendezvousMss;
  set_flag(sock, transport::UDT_REUSEADDR, true);
  set_flag(sock, transport::UDT_RENDEZVOUS, true);
  transport::udt_setsockopt(sock, 0, transport::UDT_MSS, &mss, sizeof mss);
  set_flag(sock, transport::UDT_SNDSYN, false);
  if (transport::udt_bind(sock, self->ai_addr, static_cast<int>(self->ai_addrlen)) != 0) {
    debug_log("connect_rendezvous: bind error- %s \n", transport::udt_last_error().message());
    transport::udt_close(sock);
    return kInvalidSocket;
  }

  // Each distinct address once: a repeated entry only doubles the handshakes.
  AddrInfoList peers;
  std::vector<std::pair<std::string, int>> seen;
  for (const PeerAddress& c : candidates) {
    std::pair<std::string, int> key{ip_text(c), c.port};
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    debug_log("connect_rendezvous: connect %s:%d \n", key.first.c_str(), key.second);
    addrinfo* a = resolve(key.first.c_str(), key.second);
    seen.push_back(std::move(key));
    if (!a) {
      // One unusable entry costs only itself.
      debug_log("getaddrinfo error\n");
      continue;
    }
    peers.items.push_back(a);
  }
  std::vector<const addrinfo*> list(peers.items.begin(), peers.items.end());
  if (list.empty() ||
      transport::udt_rendezvous_start(
          sock, list.data(), static_cast<int>(list.size()), static_cast<uint32_t>(machine_id),
          static_cast<uint32_t>(machine_id >> 32), static_cast<uint32_t>(own_machine_id),
          static_cast<uint32_t>(own_machine_id >> 32)) != 0) {
    transport::udt_close(sock);
    debug_log("connect_rendezvous: all peers can't connect\n");
    return kInvalidSocket;
  }
  return sock;
}

UDTSOCKET end_rendezvous(UDTSOCKET sock, bool aborted, const SocketStateQuery& state) {
  if (aborted) {
    transport::udt_close(sock);
    debug_log("connect_rendezvous: abort connect\n");
    return kInvalidSocket;
  }
  if (state(sock) == transport::CONNECTED) {
    sockaddr_in mine{}, theirs{};
    int len = sizeof mine;
    transport::udt_getsockname(sock, reinterpret_cast<sockaddr*>(&mine), &len);
    len = sizeof theirs;
    transport::udt_getpeername(sock, reinterpret_cast<sockaddr*>(&theirs), &len);
    char mine_ip[INET_ADDRSTRLEN], their_ip[INET_ADDRSTRLEN];
    address_text(mine, mine_ip);
    address_text(theirs, their_ip);
    debug_log("connect_rendezvous: sock(0x%08x)(%s:%d) to peer(%s:%d) connected\n",
              static_cast<unsigned>(sock), mine_ip, ntohs(mine.sin_port), their_ip,
              ntohs(theirs.sin_port));
    return sock;
  }
  transport::udt_close(sock);
  debug_log("connect_rendezvous: all peers can't connect\n");
  return kInvalidSocket;
}

namespace {

// Publishes the outcome of one attempt, failed or not. kInvalidSocket becomes 0, the record's mark
// for no socket. kStateRendezvousDone says only that the attempt ended; connected tells whether it
// worked, and it must stay the last store because readers test it before they use the socket.
void update_socket_nat(RemoteMachineInfo& rec, UDTSOCKET sock, const SocketStateQuery& state) {
  rec.udt_socket.store(sock == kInvalidSocket ? 0 : sock);
  rec.last_recv_time.store(CPortTimer::now_us());
  rec.state.store(kStateRendezvousDone);
  const bool up = sock != kInvalidSocket && state(sock) == transport::CONNECTED;
  rec.connected.store(up);
  debug_log("update_socket_nat update machine<0x%llx>.\n",
            static_cast<unsigned long long>(rec.machine_id));
}

}  // namespace

CConnectorDriver::CConnectorDriver(PeerContext& ctx, SocketStateQuery state, size_t threads)
    : ctx_(ctx), state_(std::move(state)) {
  for (size_t i = 0; i < std::max<size_t>(threads, 1); ++i) {
    auto lane = std::make_unique<Lane>();
    Lane* l = lane.get();
    lanes_.push_back(std::move(lane));
    l->thread = std::thread([this, l] { run(*l); });
  }
}

CConnectorDriver::~CConnectorDriver() {
  stop_.store(true);
  for (auto& l : lanes_) {
    { std::lock_guard<std::mutex> g(l->mu); }
    l->cv.notify_all();
  }
  for (auto& l : lanes_)
    if (l->thread.joinable()) l->thread.join();
}

void CConnectorDriver::start(std::shared_ptr<RemoteMachineInfo> rec) {
  Job job;
  job.generation = rec->generation.load();
  job.rec = std::move(rec);
  running_.fetch_add(1);
  Lane& l = *lanes_[next_lane_.fetch_add(1) % lanes_.size()];
  {
    std::lock_guard<std::mutex> g(l.mu);
    l.incoming.push_back(std::move(job));
  }
  l.cv.notify_one();
}

bool CConnectorDriver::cancelled(const Job& job) const {
  return stop_.load() || job.rec->abort_connect.load() ||
         job.rec->generation.load() != job.generation;
}

// A job ends: an attempt still running gives up its socket.
void CConnectorDriver::drop(Job& job) {
  job.probe.reset();
  if (job.phase == Phase::kRendezvous) end_rendezvous(job.sock, true, state_);
  job.rec->attempt_running.store(false);
  job.rec.reset();
}

bool CConnectorDriver::step(Job& job) {
  const std::shared_ptr<RemoteMachineInfo> hold = job.rec;  // drop() must not free it here
  RemoteMachineInfo& rec = *hold;
  switch (job.phase) {
    case Phase::kStart: {
      // Finalisation began: no new attempt goes out.
      if (cancelled(job) || !ctx_.session_alive()) {
        drop(job);
        return false;
      }
      if (rec.addresses.empty()) {
        drop(job);
        return false;
      }
      rec.attempt_running.store(true);
      debug_log("%s", kRule);
      debug_log("connect_rendezvous: machine<0x%llx> ...\n",
                static_cast<unsigned long long>(rec.machine_id));
      job.sock =
          start_rendezvous(rec.addresses, ctx_.local_port(), rec.machine_id, rec.own_machine_id);
      if (job.sock != kInvalidSocket) {
        job.phase = Phase::kRendezvous;
        const ProbeRole role =
            port_probing_enabled() ? probe_role(rec.addresses) : ProbeRole::kNone;
        if (role != ProbeRole::kNone)
          job.probe = std::make_unique<CPortProbe>(role, rec.addresses, rec.machine_id,
                                                   rec.own_machine_id, CPortTimer::now_us());
        return true;
      }
      break;  // publishes the failure
    }
    case Phase::kRendezvous: {
      if (cancelled(job)) {
        drop(job);
        return false;
      }
      if (transport::udt_rendezvous_step(job.sock) == 0) {
        if (!job.probe) return true;
        const uint16_t port = job.probe->step(job.sock, CPortTimer::now_us());
        if (port == 0) return true;
        move_to_port(job, port);
        if (job.sock != kInvalidSocket) return true;
        job.phase = Phase::kStart;
        break;  // publishes the failure
      }
      job.probe.reset();
      job.sock = end_rendezvous(job.sock, false, state_);
      job.phase = Phase::kStart;  // the socket, if any, is no longer an attempt's
      break;
    }
    case Phase::kHello: {
      // The peer's answer (syn_peer) or an erase sets the abort; the socket is the record's.
      if (cancelled(job) || state_(job.sock) != transport::CONNECTED || !ctx_.session_alive()) {
        drop(job);
        return false;
      }
      const uint64_t now = CPortTimer::now_us();
      if (now >= job.next_hello) {
        ctx_.send_hello(job.sock);
        job.next_hello = now + kHelloIntervalUs;
      }
      return true;
    }
  }
  // The attempt is over; its result goes into the record unless the record
  // was cancelled meanwhile (a socket that connected just as the abort came
  // is closed: nothing else would ever learn of it).
  rec.attempt_running.store(false);
  const UDTSOCKET sock = job.sock;
  {
    std::lock_guard<std::mutex> g(rec.job_mu);
    if (cancelled(job)) {
      if (sock != kInvalidSocket) transport::udt_close(sock);
      drop(job);
      return false;
    }
    debug_log("%s", kRule);
    if (!ctx_.session_alive()) {
      if (sock != kInvalidSocket) transport::udt_close(sock);
      drop(job);
      return false;
    }
    update_socket_nat(rec, sock, state_);
  }
  if (sock == kInvalidSocket) {
    drop(job);
    return false;
  }
  job.phase = Phase::kHello;
  job.next_hello = 0;
  return step(job);
}

// The NAT mapping the probe came through is keyed by the socket's local port
// and the peer's address, so a transport socket bound to that port at once
// (the probe's plain socket is closed already) sends through it as well. The
// attempt on the session port ends: its handshakes leave through mappings
// the peer's NAT does not admit.
void CConnectorDriver::move_to_port(Job& job, uint16_t port) {
  RemoteMachineInfo& rec = *job.rec;
  job.probe.reset();
  transport::udt_close(job.sock);
  debug_log("port_probe: machine<0x%llx> rendezvous moves to port %u\n",
            static_cast<unsigned long long>(rec.machine_id), static_cast<unsigned>(port));
  debug_log("connect_rendezvous: machine<0x%llx> ...\n",
            static_cast<unsigned long long>(rec.machine_id));
  job.sock = start_rendezvous(rec.addresses, port, rec.machine_id, rec.own_machine_id);
}

void CConnectorDriver::run(Lane& lane) {
  platform::set_thread_name("zc-connector");
  std::vector<Job> jobs;
  while (!stop_.load()) {
    {
      std::unique_lock<std::mutex> lk(lane.mu);
      const auto wait = std::chrono::milliseconds(jobs.empty() ? 1000 : kHelloPollMs);
      lane.cv.wait_for(lk, wait, [&] { return stop_.load() || !lane.incoming.empty(); });
      for (Job& j : lane.incoming) jobs.push_back(std::move(j));
      lane.incoming.clear();
    }
    for (size_t i = 0; i < jobs.size();) {
      if (step(jobs[i])) {
        ++i;
        continue;
      }
      running_.fetch_sub(1);
      jobs[i] = std::move(jobs.back());
      jobs.pop_back();
    }
  }
  std::lock_guard<std::mutex> lk(lane.mu);
  for (Job& j : lane.incoming) jobs.push_back(std::move(j));
  lane.incoming.clear();
  for (Job& j : jobs) {
    if (j.phase == Phase::kRendezvous) end_rendezvous(j.sock, true, state_);
    j.rec->attempt_running.store(false);
    running_.fetch_sub(1);
  }
}

}  // namespace zc::peers
