#include "transport/socket_manager.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "log/debug_log.h"
#include "platform/addrinfo.h"
#include "platform/clock.h"
#include "platform/net_startup.h"
#include "platform/thread.h"
#include "transport/core.h"
#include "transport/path_cache.h"
#include "transport/peer_ip.h"
#include "transport/port_timer.h"
#include "transport/private_random.h"
#include "transport/recv_queue.h"
#include "transport/send_queue.h"
#include "transport/udp_channel.h"

namespace zc::transport {
namespace {

constexpr auto kCollectorPeriod = std::chrono::milliseconds(1000);
constexpr uint64_t kSelectStepUs = 100'000;

int address_size(int af) { return static_cast<int>(addr_size(af)); }

// One per thread, so a failure on one thread does not replace the error another is about to read.
thread_local std::unique_ptr<CUDTException> t_error;

}  // namespace

CPortMultiplexer::CPortMultiplexer() = default;

CPortMultiplexer::~CPortMultiplexer() {
  // The workers use the channel until they stop.
  m_recv_queue.reset();
  m_send_queue.reset();
  if (m_channel) m_channel->close();
  // Both queues were given this timer in init, so it goes after them.
  m_timer.reset();
  m_channel.reset();
}

CSocketManager& socket_manager() {
  // Never destroyed: workers and the collector may still run at process exit.
  static CSocketManager* manager = new CSocketManager;
  return *manager;
}

CSocketManager::CSocketManager() : m_cache(std::make_unique<CPathCache>()) {
  const double r = private_random15();
  m_id_seed = 1 + static_cast<int>(1073741824.0 * (r / 32767.0));
}

CSocketManager::~CSocketManager() { cleanup(); }

// Work is done when the count leaves 0. A failed start puts the count back to 0, so a later call
// tries again.
int CSocketManager::startup() {
  std::lock_guard<std::mutex> lock(m_startup_lock);
  if (m_instances++ > 0) return 0;
  if (!platform::net_startup()) {
    m_instances = 0;
    debug_log("udt_startup: the system's socket library cannot be started\n");
    return -1;
  }
  if (m_collector_running) return 0;
  m_closing = false;
  m_collector_running = true;
  m_collector = std::thread([this] { collector(); });
  return 0;
}

// A call with no startup to match returns without effect. The last one waits in join until the
// collector has finished its own teardown of the sockets.
int CSocketManager::cleanup() {
  std::lock_guard<std::mutex> lock(m_startup_lock);
  if (m_instances == 0) return 0;
  if (--m_instances > 0) return 0;
  if (m_collector_running) {
    {
      // Set under m_stop_lock, so the collector cannot miss the wake-up between testing the flag
      // and starting to wait.
      std::lock_guard<std::mutex> stop(m_stop_lock);
      m_closing = true;
    }
    m_stop_cond.notify_all();
    if (m_collector.joinable()) m_collector.join();
    m_collector_running = false;
  }
  // Comes after the join because the collector destroys multiplexers, and with them their
  // channels, on its way out.
  platform::net_cleanup();
  return 0;
}

UDTSOCKET CSocketManager::next_id() {
  std::lock_guard<std::mutex> lock(m_id_lock);
  // Ids count down: a seed of 2 hands out 1, and the next call restarts at 1073741823, so 0 is not
  // handed out.
  if (m_id_seed <= 1) m_id_seed = 1 << 30;  // ids are positive; wrap far from recent ones
  return --m_id_seed;
}

std::shared_ptr<CSocketEntry> CSocketManager::locate(UDTSOCKET u) {
  std::lock_guard<std::mutex> lock(m_control_lock);
  auto it = m_sockets.find(u);
  if (it == m_sockets.end() || it->second->m_status == CLOSED)
    throw CUDTException(UdtErrorCode::kInvalidSocketId, 0);
  // Copied while the lock is held, so the count has risen before the collector can judge the entry
  // unreferenced.
  return it->second;
}

std::shared_ptr<CUDT> CSocketManager::lookup(UDTSOCKET u) {
  std::shared_ptr<CSocketEntry> s = locate(u);
  CUDT* c = s->m_udt.get();
  // The aliasing constructor points at the CUDT but shares the entry's count, so holding the
  // connection keeps the whole entry alive.
  return std::shared_ptr<CUDT>(std::move(s), c);
}

std::shared_ptr<CUDT> CSocketManager::find(UDTSOCKET u) {
  std::lock_guard<std::mutex> lock(m_control_lock);
  auto it = m_sockets.find(u);
  if (it == m_sockets.end() || it->second->m_status == CLOSED) return nullptr;
  return std::shared_ptr<CUDT>(it->second, it->second->m_udt.get());
}

bool CSocketManager::unreferenced(const std::shared_ptr<CSocketEntry>& s) {
  // A count of 1 is the closed table's own reference; the other two tests ask about uses by the
  // workers.
  return s.use_count() == 1 && !s->m_udt->on_receive_list() && !s->m_udt->worker_holds();
}

UDTSOCKET CSocketManager::create_socket(int af, int type) {
  if (type != 1 && type != 2) throw CUDTException(UdtErrorCode::kBadParameters, 0);
  if (af != AF_INET && af != AF_INET6) throw CUDTException(UdtErrorCode::kBadParameters, 0);
  auto s = std::make_shared<CSocketEntry>();
  s->m_ip_version = af;
  s->m_self_addr.ss_family = static_cast<decltype(s->m_self_addr.ss_family)>(af);
  s->m_id = next_id();
  s->m_udt = std::make_unique<CUDT>();
  s->m_udt->m_id = s->m_id;
  s->m_udt->m_sock_type = 1;
  s->m_udt->m_ip_version = af;
  s->m_udt->m_cache = m_cache.get();
  s->m_status = UNBOUND;
  // s is empty once moved into the table, so the id is kept for the return.
  const UDTSOCKET id = s->m_id;
  // The entry is published with its fields already set, so another thread cannot find it half
  // built.
  std::lock_guard<std::mutex> lock(m_control_lock);
  m_sockets[id] = std::move(s);
  return id;
}

void CSocketManager::attach_port(CSocketEntry* s, const sockaddr* addr) {
  CUDT* u = s->m_udt.get();
  std::lock_guard<std::mutex> lock(m_mux_lock);
  if (u->m_reuse_address && addr) {
    const int port = address_port(addr);
    for (auto& [id, m] : m_multiplexers) {
      if (m->m_ip_version == u->m_ip_version && m->m_mss == u->m_mss && m->m_reusable &&
          m->m_port == port) {
        ++m->m_ref_count;
        u->attach(m->m_send_queue.get(), m->m_recv_queue.get());
        s->m_mux_id = m->m_id;
        return;
      }
    }
  }
  auto m = std::make_unique<CPortMultiplexer>();
  m->m_mss = u->m_mss;
  m->m_ip_version = u->m_ip_version;
  m->m_ref_count = 1;
  m->m_reusable = u->m_reuse_address;
  m->m_id = s->m_id;
  const ChannelFactory factory = m_channel_factory.load();
  m->m_channel =
      factory ? factory(u->m_ip_version) : std::make_unique<CUdpChannel>(u->m_ip_version);
  m->m_channel->set_send_buffer(u->m_udp_send_buffer);
  m->m_channel->set_recv_buffer(u->m_udp_recv_buffer);
  try {
    m->m_channel->open(addr);
  } catch (...) {
    m->m_channel->close();
    m->m_channel.reset();
    throw;
  }
  sockaddr_storage bound{};
  m->m_channel->local_address(reinterpret_cast<sockaddr*>(&bound));
  m->m_port = address_port(reinterpret_cast<sockaddr*>(&bound));
  m->m_timer = std::make_unique<CPortTimer>();
  m->m_send_queue = std::make_unique<CSendQueue>();
  m->m_send_queue->init(m->m_channel.get(), m->m_timer.get());
  m->m_recv_queue = std::make_unique<CRecvQueue>();
  m->m_recv_queue->init(32, u->m_payload_size, u->m_ip_version, 1024, m->m_channel.get(),
                        m->m_timer.get());
  u->attach(m->m_send_queue.get(), m->m_recv_queue.get());
  s->m_mux_id = m->m_id;
  m_multiplexers[m->m_id] = std::move(m);
}

// Asks the channel rather than keeping what bind was given, so the address is the one in use. If
// the socket has no multiplexer, the stored address stays as it was.
void CSocketManager::read_own_address(CSocketEntry* s) {
  std::lock_guard<std::mutex> lock(m_mux_lock);
  auto it = m_multiplexers.find(s->m_mux_id);
  if (it != m_multiplexers.end())
    it->second->m_channel->local_address(reinterpret_cast<sockaddr*>(&s->m_self_addr));
}

int CSocketManager::bind(UDTSOCKET u, const sockaddr* name, int namelen) {
  std::shared_ptr<CSocketEntry> s = locate(u);
  // Keeps two binds, or a bind and a connect, from both seeing UNBOUND and attaching the socket
  // twice.
  std::lock_guard<std::mutex> control(s->m_control_lock);
  if (s->m_status != UNBOUND) throw CUDTException(UdtErrorCode::kUnsupported, 0);
  if (!name || namelen != address_size(s->m_ip_version))
    throw CUDTException(UdtErrorCode::kBadParameters, 0);
  s->m_udt->open();
  attach_port(s.get(), name);
  // Reached once attach_port has succeeded; if it raises, the socket stays UNBOUND.
  s->m_status = BOUND;
  read_own_address(s.get());
  return 0;
}

int CSocketManager::connect(UDTSOCKET u, const sockaddr* name, int namelen,
                            const std::atomic<uint8_t>* abort) {
  std::shared_ptr<CSocketEntry> s = locate(u);
  std::lock_guard<std::mutex> control(s->m_control_lock);
  if (!name || namelen != address_size(s->m_ip_version))
    throw CUDTException(UdtErrorCode::kBadParameters, 0);
  // An unbound socket gets a port of its own here. A rendezvous socket is refused instead: it has
  // to be bound beforehand.
  if (s->m_status == UNBOUND) {
    if (s->m_udt->m_rendezvous) throw CUDTException(UdtErrorCode::kRendezvousUnbound, 0);
    s->m_udt->open();
    attach_port(s.get(), nullptr);
    s->m_status = BOUND;
    read_own_address(s.get());
  }
  if (s->m_status != BOUND) throw CUDTException(UdtErrorCode::kConnectedSocket, 0);
  // Set before the handshake, because on_connected may store CONNECTED from another thread while
  // connect still runs; setting it later would overwrite that.
  s->m_status = CONNECTING;
  try {
    s->m_udt->connect(name, abort);
  } catch (...) {
    // The socket keeps its multiplexer, and the status test above lets a later attempt through.
    s->m_status = BOUND;
    throw;
  }
  std::memcpy(&s->m_peer_addr, name, static_cast<size_t>(namelen));
  return 0;
}

namespace {

// Every candidate names an address of the socket's family.
void check_candidates(const CSocketEntry& s, const addrinfo* const* candidates, int count) {
  if (!candidates || count <= 0) throw CUDTException(UdtErrorCode::kBadParameters, 0);
  for (int i = 0; i < count; ++i)
    if (!candidates[i] || !candidates[i]->ai_addr ||
        candidates[i]->ai_addr->sa_family != s.m_ip_version)
      throw CUDTException(UdtErrorCode::kBadParameters, 0);
}

// A rendezvous starts from a bound socket only. Control lock held.
void begin_rendezvous(CSocketEntry& s) {
  if (s.m_status == UNBOUND) throw CUDTException(UdtErrorCode::kRendezvousUnbound, 0);
  if (s.m_status != BOUND) throw CUDTException(UdtErrorCode::kConnectedSocket, 0);
  s.m_status = CONNECTING;
}

}  // namespace

int CSocketManager::connect_rendezvous(UDTSOCKET u, const addrinfo* const* candidates, int count,
                                       uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3,
                                       const std::atomic<uint8_t>* abort) {
  std::shared_ptr<CSocketEntry> s = locate(u);
  if (!abort) throw CUDTException(UdtErrorCode::kBadParameters, 0);
  check_candidates(*s, candidates, count);
  std::lock_guard<std::mutex> control(s->m_control_lock);
  begin_rendezvous(*s);
  try {
    s->m_udt->connect_rendezvous(candidates, count, w0, w1, w2, w3, abort);
  } catch (...) {
    s->m_status = BOUND;
    throw;
  }
  s->m_udt->copy_peer_address(reinterpret_cast<sockaddr*>(&s->m_peer_addr));
  return 0;
}

int CSocketManager::rendezvous_start(UDTSOCKET u, const addrinfo* const* candidates, int count,
                                     uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3) {
  std::shared_ptr<CSocketEntry> s = locate(u);
  check_candidates(*s, candidates, count);
  std::lock_guard<std::mutex> control(s->m_control_lock);
  begin_rendezvous(*s);
  try {
    s->m_udt->rendezvous_start(candidates, count, w0, w1, w2, w3);
  } catch (...) {
    s->m_status = BOUND;
    throw;
  }
  return 0;
}

int CSocketManager::rendezvous_step(UDTSOCKET u) {
  std::shared_ptr<CSocketEntry> s = locate(u);
  std::lock_guard<std::mutex> control(s->m_control_lock);
  const int r = s->m_udt->rendezvous_step();
  if (r == 1) s->m_udt->copy_peer_address(reinterpret_cast<sockaddr*>(&s->m_peer_addr));
  return r;
}

int CSocketManager::rendezvous_probe(UDTSOCKET u, const sockaddr* to, int tolen) {
  std::shared_ptr<CSocketEntry> s = locate(u);
  if (!to || tolen != address_size(s->m_ip_version) || to->sa_family != s->m_ip_version)
    throw CUDTException(UdtErrorCode::kBadParameters, 0);
  std::lock_guard<std::mutex> control(s->m_control_lock);
  return s->m_udt->rendezvous_probe(to);
}

void CSocketManager::on_connected(UDTSOCKET u) {
  std::shared_ptr<CSocketEntry> s;
  {
    std::lock_guard<std::mutex> lock(m_control_lock);
    auto it = m_sockets.find(u);
    if (it == m_sockets.end()) return;  // runs on the receive worker: never raises
    s = it->second;
  }
  read_own_address(s.get());
  s->m_udt->set_self_address(reinterpret_cast<const sockaddr*>(&s->m_self_addr));
  s->m_udt->copy_peer_address(reinterpret_cast<sockaddr*>(&s->m_peer_addr));
  s->m_peer_id = s->m_udt->m_peer_id;
  s->m_isn = s->m_udt->m_isn;
  // Stored last: getpeername tests for CONNECTED before it copies m_peer_addr, so the address has
  // to be in place by then.
  s->m_status = CONNECTED;
}

// The connection is closed under the socket's own lock, without the table lock, so other sockets
// stay usable meanwhile.
int CSocketManager::close(UDTSOCKET u) {
  std::shared_ptr<CSocketEntry> s = locate(u);
  {
    std::lock_guard<std::mutex> control(s->m_control_lock);
    s->m_udt->close();
  }
  std::lock_guard<std::mutex> lock(m_control_lock);
  // Looked up again because the collector or a second close may have moved the entry in the
  // meantime; that counts as success.
  auto it = m_sockets.find(u);
  if (it == m_sockets.end() || it->second->m_status == CLOSED) return 0;
  it->second->m_status = CLOSED;
  // The reclaim delay runs from here.
  it->second->m_timestamp = platform::now_us();
  m_closed[u] = std::move(it->second);
  m_sockets.erase(it);
  // Lets a waiting select scan again; it reports a CLOSED socket as ready.
  CPortTimer::signal_state_change();
  return 0;
}

void CSocketManager::getpeername(UDTSOCKET u, sockaddr* name, int* namelen) {
  std::shared_ptr<CSocketEntry> s = locate(u);
  if (s->m_status != CONNECTED || !s->m_udt->m_connected || s->m_udt->m_broken)
    throw CUDTException(UdtErrorCode::kNoConnection, 0);
  // namelen goes both ways: the buffer's capacity on entry, which must be at least this size, and
  // the bytes written on return.
  const int size = address_size(s->m_ip_version);
  if (!name || !namelen || *namelen < size) throw CUDTException(UdtErrorCode::kBadParameters, 0);
  std::memcpy(name, &s->m_peer_addr, static_cast<size_t>(size));
  *namelen = size;
}

void CSocketManager::getsockname(UDTSOCKET u, sockaddr* name, int* namelen) {
  std::shared_ptr<CSocketEntry> s = locate(u);
  if (s->m_udt->m_broken) throw CUDTException(UdtErrorCode::kInvalidSocketId, 0);
  // Being bound is enough here; no connection is needed.
  if (s->m_status == UNBOUND) throw CUDTException(UdtErrorCode::kNoConnection, 0);
  const int size = address_size(s->m_ip_version);
  if (!name || !namelen || *namelen < size) throw CUDTException(UdtErrorCode::kBadParameters, 0);
  std::memcpy(name, &s->m_self_addr, static_cast<size_t>(size));
  *namelen = size;
}

// A broken connection overrides the stored status while the entry is in the open table. Afterwards
// the answer is CLOSED, and NO_SUCH_SOCKET once the entry is reclaimed.
SocketState CSocketManager::get_state(UDTSOCKET u) {
  std::lock_guard<std::mutex> lock(m_control_lock);
  auto it = m_sockets.find(u);
  if (it != m_sockets.end())
    return it->second->m_udt->m_broken ? BROKEN : it->second->m_status.load();
  if (m_closed.count(u)) return CLOSED;
  return NO_SUCH_SOCKET;
}

const CSocketEntry* CSocketManager::open_or_closed(UDTSOCKET u) const {
  if (auto it = m_sockets.find(u); it != m_sockets.end()) return it->second.get();
  if (auto c = m_closed.find(u); c != m_closed.end()) return c->second.get();
  return nullptr;
}

StreamEnd CSocketManager::stream_end(UDTSOCKET u) {
  std::lock_guard<std::mutex> lock(m_control_lock);
  const CSocketEntry* s = open_or_closed(u);
  if (!s) return kStreamUnknown;
  // Tested before m_broken, so a shutdown by the peer is reported as such even if the connection
  // is also marked broken.
  if (s->m_udt->m_peer_shutdown) return kStreamShutdown;
  return s->m_udt->m_broken ? kStreamBroken : kStreamOpen;
}

bool CSocketManager::rate_reports(UDTSOCKET u, UdtRateReports* out) {
  std::lock_guard<std::mutex> lock(m_control_lock);
  const CSocketEntry* s = open_or_closed(u);
  if (!s) return false;
  const CUDT& c = *s->m_udt;
  // Each load is atomic by itself, but the three are no snapshot: a report arriving in between may
  // show in one and not in another.
  out->reports = c.m_rate_reports.load(std::memory_order_relaxed);
  out->empty_reports = c.m_rate_reports_empty.load(std::memory_order_relaxed);
  out->rate_sum = c.m_rate_report_sum.load(std::memory_order_relaxed);
  return true;
}

int CSocketManager::select(UdtSocketSet* readfds, const timeval* timeout) {
  if (!readfds) throw CUDTException(UdtErrorCode::kBadParameters, 0);
  const uint64_t entry = platform::now_us();
  const uint64_t limit =
      timeout ? uint64_t(timeout->tv_sec) * 1000000u + uint64_t(timeout->tv_usec) : UINT64_MAX;
  UdtSocketSet ready;
  std::vector<std::pair<UDTSOCKET, std::shared_ptr<CSocketEntry>>> polled;
  for (UDTSOCKET id : *readfds) {
    if (get_state(id) == BROKEN) {
      ready.insert(id);
      continue;
    }
    polled.emplace_back(id, locate(id));
  }
  for (;;) {
    // Read before the check: a change after it ends the wait below at once.
    const uint64_t seen = CPortTimer::state_generation();
    for (auto& [id, s] : polled) {
      CUDT* c = s->m_udt.get();
      if ((c->m_connected && c->readable_bytes() > 0) ||
          (!c->m_listening && (c->m_broken || !c->m_connected)) || s->m_status == CLOSED)
        ready.insert(id);
    }
    if (!ready.empty()) break;
    const uint64_t waited = platform::now_us() - entry;
    if (waited >= limit) break;
    // Until the next change or the caller's deadline; a bounded step besides,
    // so that a change no signal announces is still seen soon.
    CPortTimer::wait_state_change(seen, std::min<uint64_t>(limit - waited, kSelectStepUs));
  }
  *readfds = ready;
  return static_cast<int>(ready.size());
}

void CSocketManager::collector() {
  platform::set_thread_name("udt-collector");
  for (;;) {
    check_broken_sockets();
    std::unique_lock<std::mutex> lock(m_stop_lock);
    if (m_closing) break;
    // Gives one round about every second; m_closing ends the wait early.
    m_stop_cond.wait_for(lock, kCollectorPeriod, [this] { return m_closing.load(); });
    if (m_closing) break;
  }
  close_all_for_cleanup();
}

void CSocketManager::check_broken_sockets() {
  std::vector<std::unique_ptr<CPortMultiplexer>> dead;  // destroyed after the lock is released
  // Declared after dead: locals are destroyed in reverse order, so the lock is released before the
  // multiplexers go.
  std::lock_guard<std::mutex> lock(m_control_lock);
  const uint64_t now = platform::now_us();
  for (auto it = m_sockets.begin(); it != m_sockets.end();) {
    CSocketEntry* s = it->second.get();
    CUDT* c = s->m_udt.get();
    // The grace count drops while unread data remains: at 3, the socket survives three rounds and
    // is closed in the fourth. With nothing to read it is closed at once.
    if (c->m_broken) {
      // Unread data gets grace rounds so the reader can still drain it.
      if (c->readable_bytes() > 0 && c->m_broken_grace-- > 0) {
        ++it;
        continue;
      }
      s->m_status = CLOSED;
      s->m_timestamp = now;
      m_closed[it->first] = std::move(it->second);
      it = m_sockets.erase(it);
      CPortTimer::signal_state_change();
      continue;
    }
    ++it;
  }
  // Ids are gathered first, since remove_closed erases from the map being walked. An entry closed
  // in this round has age 0 and stays for a later one, unless the delay is 0, which skips the age
  // test.
  std::vector<UDTSOCKET> done;
  for (auto& [id, s] : m_closed)
    if ((m_reclaim_delay_us == 0 || now - s->m_timestamp > m_reclaim_delay_us) && unreferenced(s))
      done.push_back(id);
  for (UDTSOCKET id : done) dead.push_back(remove_closed(id));
}

std::unique_ptr<CPortMultiplexer> CSocketManager::remove_closed(UDTSOCKET u) {
  auto it = m_closed.find(u);
  if (it == m_closed.end()) return nullptr;
  std::shared_ptr<CSocketEntry> s = std::move(it->second);
  m_closed.erase(it);
  // Sockets that the collector found broken arrive here without close having been called on them.
  s->m_udt->close();
  // Read before the entry is destroyed. A socket that was never bound has -1, which matches no
  // multiplexer.
  const int mux = s->m_mux_id;
  // The socket goes before the count drops, because its connection is attached to queues the
  // multiplexer owns.
  s.reset();
  std::unique_ptr<CPortMultiplexer> dead;
  {
    std::lock_guard<std::mutex> lock(m_mux_lock);
    auto m = m_multiplexers.find(mux);
    if (m != m_multiplexers.end() && --m->second->m_ref_count <= 0) {
      dead = std::move(m->second);
      m_multiplexers.erase(m);
    }
  }
  return dead;
}

void CSocketManager::close_all_for_cleanup() {
  {
    std::lock_guard<std::mutex> lock(m_control_lock);
    const uint64_t now = platform::now_us();
    for (auto& [id, s] : m_sockets) {
      s->m_udt->mark_broken();
      s->m_udt->close();
      s->m_status = CLOSED;
      s->m_timestamp = now;
      m_closed[id] = std::move(s);
    }
    // The moves above left null pointers in the table, so it is emptied before the lock is
    // released and a lookup can run.
    m_sockets.clear();
  }
  // Wait (bounded) for the workers to let go of every closed socket.
  for (int round = 0; round < 300; ++round) {
    std::vector<std::unique_ptr<CPortMultiplexer>> dead;  // destroyed after the lock is released
    {
      std::lock_guard<std::mutex> lock(m_control_lock);
      std::vector<UDTSOCKET> done;
      // The reclaim delay does not apply here; what holds a socket back is a remaining reference.
      for (auto& [id, s] : m_closed)
        if (unreferenced(s)) done.push_back(id);
      for (UDTSOCKET id : done) dead.push_back(remove_closed(id));
      if (m_closed.empty()) return;
    }
    // 300 rounds of 10 ms make about 3 s. Sleeping without the lock lets the workers and API calls
    // that need it finish.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  debug_log("CSocketManager: %zu sockets still held by their workers at cleanup\n",
            m_closed.size());
}

// Created on a thread's first use with codes 0 and 0, so it can be asked before anything has
// failed. The reference holds until set_thread_error replaces the object on the same thread.
CUDTException& CSocketManager::thread_error() {
  if (!t_error) t_error = std::make_unique<CUDTException>(0, 0);
  return *t_error;
}

void CSocketManager::set_thread_error(const CUDTException& e) {
  t_error = std::make_unique<CUDTException>(e);
}

}  // namespace zc::transport
