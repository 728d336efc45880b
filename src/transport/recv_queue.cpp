#include "transport/recv_queue.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>

#include "platform/thread.h"
#include "transport/peer_ip.h"
#include "transport/udt_exception.h"
#include "transport/wire_checks.h"

namespace zc::transport {
namespace {

// The last four payload words of a paired handshake (fields 12..15 of its record).
bool pair_words(const CUdtPacket& packet, uint32_t p[4]) {
  if (packet.length() < 16) return false;
  std::memcpy(p, packet.payload() + packet.length() - 16, 16);
  return true;
}

// Releases the worker hold that retrieve / retrieve_r took.
struct WorkerHold {
  CConnection* u;
  ~WorkerHold() {
    if (u) u->m_worker_holds.fetch_sub(1);
  }
};

bool alive(const CConnection* u) {
  return u->m_connected.load(std::memory_order_acquire) &&
         !u->m_broken.load(std::memory_order_acquire) &&
         !u->m_closing.load(std::memory_order_acquire);
}

}  // namespace

CRecvQueue::~CRecvQueue() {
  m_closing.store(true, std::memory_order_release);
  if (m_thread.joinable()) {
    m_channel->wake_receiver();
    m_thread.join();
  }
}

void CRecvQueue::wake() {
  if (!m_look_all.exchange(true, std::memory_order_acq_rel) && m_channel)
    m_channel->wake_receiver();
}

void CRecvQueue::init(int units, int payload_size, int version, int hash_size, CUdpChannel* channel,
                      CPortTimer* timer, int unit_growth_limit, bool start_worker) {
  m_payload_size = payload_size;
  m_version = version;
  m_channel = channel;
  m_timer = timer;
  m_units.set_growth_limit(unit_growth_limit);
  if (m_units.init(units, payload_size, version) != 0)
    throw CUDTException(UdtErrorCode::kNoBuffers, 0);
  m_hash = std::make_unique<CSocketHash>(hash_size);
  m_connecting = std::make_unique<CConnectingList>(channel);
  m_ack_pending.reserve(64);
  m_discard_buffer =
      std::make_unique<char[]>(static_cast<size_t>(payload_size > 0 ? payload_size : 1));
  if (!start_worker) return;
  try {
    m_thread = std::thread([this] { worker(); });
  } catch (const std::system_error& e) {
    throw CUDTException(UdtErrorCode::kNoThread, e.code().value());
  }
}

void CRecvQueue::worker() {
  platform::set_thread_name("udt-recv");
  while (!m_closing.load(std::memory_order_acquire)) turn();
}

void CRecvQueue::poll_once() { turn(); }

void CRecvQueue::take_new_entries() {
  std::lock_guard<std::mutex> lock(m_new_lock);
  const uint64_t now = CPortTimer::read_ticks();
  for (CConnection* u : m_new_entries) {
    m_timer_list.update(u, now);
    u->m_timer_node.m_due = now;  // its first run comes on this pass
    m_next_due = now;
    m_hash->insert(u->m_id, u);
  }
  m_new_entries.clear();
  m_new_pending.store(false, std::memory_order_relaxed);
}

void CRecvQueue::turn() {
  take_new_entries();

  // As many datagrams as are queued, up to one batch, each into a free unit
  // of its own: no copy, and each keeps its kernel arrival time.
  const int units = m_units.take_free_units(m_batch_units, m_batch_size);
  if (units == 0) {
    CUdtPacket scratch;
    scratch.set_payload(m_discard_buffer.get(), m_payload_size);
    if (m_channel->recvfrom(reinterpret_cast<sockaddr*>(&m_batch_from[0]), scratch) >= 0)
      m_discarded.fetch_add(1, std::memory_order_relaxed);
  } else {
    for (int i = 0; i < units; ++i) {
      m_batch_units[i]->m_packet.set_length(m_payload_size);
      m_batch_packets[i] = &m_batch_units[i]->m_packet;
    }
    const int got = m_channel->recv_batch(m_batch_packets, m_batch_from, units, recv_wait_ms());
    m_units.return_unused(got < 0 ? 0 : got);
    // A full read asks for twice as many next time, a short one for twice what
    // came: a deep queue is emptied in a few reads, while a quiet port does not
    // prepare a whole batch of units and messages for every datagram.
    if (got > 0) {
      const int next = got * 2;
      m_batch_size = next < kMinBatch                 ? kMinBatch
                     : next > CUdpChannel::kRecvBatch ? CUdpChannel::kRecvBatch
                                                      : next;
    }
    // One clock reading for the batch's timers; each packet keeps its arrival.
    const uint64_t now = CPortTimer::read_ticks();
    for (int i = 0; i < got; ++i) {
      if (m_batch_packets[i]->length() < 0) continue;
      // A socket that a datagram of this batch completed takes the rest.
      if (m_new_pending.load(std::memory_order_acquire)) take_new_entries();
      dispatch(m_batch_units[i], reinterpret_cast<const sockaddr*>(&m_batch_from[i]), now);
    }
  }

  const uint64_t now = CPortTimer::read_ticks();
  check_acks(now);
  check_timers(now);
  m_connecting->resend_handshakes();
}

void CRecvQueue::dispatch(CRecvUnit* unit, const sockaddr* addr, uint64_t batch_time) {
  CUdtPacket& packet = unit->m_packet;
  // Never before the packet's own arrival, or a short packet's "ACK now"
  // would wait for the next pass.
  const uint64_t now = std::max(batch_time, packet.arrival());
  int32_t id = packet.id();
  if (id < 0) return;
  const bool control = packet.flag() != 0;
  const bool paired = control && packet.type() == kCtlPairedHandshake;
  uint32_t p[4] = {0, 0, 0, 0};
  // A type-9 record names its pair in fields 12..15; one whose trailing words
  // say otherwise would steer retrieve_r's adoption by words it never carried.
  if (paired && (!paired_handshake_fit(packet) || !pair_words(packet, p))) {
    note_wire_drop(WireDrop::kPairedHandshake);
    return;
  }

  if (id > 0) {
    if (CConnection* u = m_hash->lookup(id)) {
      if (!alive(u) || !same_address(addr, u->peer_addr(), m_version)) return;
      if (!control) {
        u->process_data(unit);
        if (!u->m_timer_node.m_ack_pending) {
          u->m_timer_node.m_ack_pending = true;
          m_ack_pending.push_back(u);
        }
      } else {
        if (!control_payload_ok(packet)) return;
        u->process_control(packet);
      }
      run_timers(u, now);
      return;
    }
    CConnection* u = paired ? m_connecting->retrieve_r(addr, id, p[0], p[1], p[2], p[3])
                            : m_connecting->retrieve(addr, id);
    if (u == nullptr) return;
    WorkerHold hold{u};
    if (paired) u->m_last_request_time.store(0, std::memory_order_release);
    deliver(u, unit, now);
    return;
  }

  // id 0: a handshake for a socket whose id the sender does not know yet.
  if (paired) {
    CConnection* u = m_connecting->retrieve_r(addr, id, p[0], p[1], p[2], p[3]);
    if (u == nullptr) return;
    WorkerHold hold{u};
    u->connect(packet);
    u->m_last_request_time.store(0, std::memory_order_release);
    return;
  }
  if (CConnection* u = m_connecting->retrieve(addr, id)) {
    WorkerHold hold{u};
    deliver(u, unit, now);
  }
}

// The worker runs every handshake of a connecting socket itself, blocking
// connect or not: a peer that completes first starts sending at once, and its
// first data packets must find the socket connected rather than wait in a
// store for the connecting thread. A data packet that completes a rendezvous
// socket is the peer's first one and is kept.
void CRecvQueue::deliver(CConnection* u, CRecvUnit* unit, uint64_t now) {
  CUdtPacket& packet = unit->m_packet;
  if (u->connect(packet) != 0 || packet.flag() != 0) return;
  u->process_data(unit);
  u->check_timers(now);
}

void CRecvQueue::run_timers(CConnection* u, uint64_t now) {
  u->check_timers(now);
  CTimerNode& n = u->m_timer_node;
  n.m_last_check = now;
  n.m_due = u->next_timer(now);
  if (n.m_due < m_next_due) m_next_due = n.m_due;
  // A socket that broke here is dropped from the lists on this pass.
  if (!alive(u)) m_look_all.store(true, std::memory_order_relaxed);
}

// Each socket's timers run when they are due (expiry, a repeated loss report),
// not on a fixed sweep; a pass that has nothing due and no wake() returns at
// once. Dead sockets leave the hash and the list on the next full look.
void CRecvQueue::check_timers(uint64_t now) {
  const bool look_all = m_look_all.exchange(false, std::memory_order_acq_rel);
  if (now < m_next_due && !look_all) return;
  uint64_t next = now + kIdleWaitUs * CPortTimer::ticks_per_us();
  m_next_due = next;
  for (CTimerNode* n = m_timer_list.first(); n != nullptr;) {
    CTimerNode* following = n->m_next;
    CConnection* u = n->m_conn;
    if (!alive(u)) {
      drop_ack_pending(u);
      m_hash->remove(u->m_id);
      m_timer_list.remove(u);
      n->m_on_list.store(false, std::memory_order_release);
    } else {
      if (n->m_due <= now) run_timers(u, now);
      if (n->m_due < next) next = n->m_due;
    }
    n = following;
  }
  if (next < m_next_due) m_next_due = next;
}

int CRecvQueue::recv_wait_ms() {
  if (!m_ack_pending.empty() || m_look_all.load(std::memory_order_relaxed) ||
      !m_connecting->empty())
    return CUdpChannel::kRecvWaitMs;
  const uint64_t now = CPortTimer::read_ticks();
  if (m_next_due <= now) return 1;
  const uint64_t us =
      std::min<uint64_t>((m_next_due - now) / CPortTimer::ticks_per_us(), kIdleWaitUs);
  return static_cast<int>((us + 999) / 1000);
}

void CRecvQueue::check_acks(uint64_t now) {
  for (size_t i = 0; i < m_ack_pending.size();) {
    CConnection* u = m_ack_pending[i];
    if (alive(u) && u->check_ack(now)) {
      ++i;
      continue;
    }
    u->m_timer_node.m_ack_pending = false;
    m_ack_pending[i] = m_ack_pending.back();
    m_ack_pending.pop_back();
  }
}

void CRecvQueue::drop_ack_pending(CConnection* u) {
  if (!u->m_timer_node.m_ack_pending) return;
  u->m_timer_node.m_ack_pending = false;
  for (CConnection*& p : m_ack_pending) {
    if (p != u) continue;
    p = m_ack_pending.back();
    m_ack_pending.pop_back();
    return;
  }
}

void CRecvQueue::add_connecting(int32_t id, CConnection* u, int version, const sockaddr* addr,
                                uint64_t deadline, const uint32_t pair[4],
                                const sockaddr* const* candidates, int count) {
  m_connecting->insert(id, u, version, addr, deadline, pair, candidates, count);
}

void CRecvQueue::remove_connecting(int32_t id) { m_connecting->remove(id); }

void CRecvQueue::add_connected(CConnection* u) {
  u->m_timer_node.m_on_list.store(true, std::memory_order_release);
  std::lock_guard<std::mutex> lock(m_new_lock);
  m_new_entries.push_back(u);
  m_new_pending.store(true, std::memory_order_release);
}

}  // namespace zc::transport
