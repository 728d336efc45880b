#include "transport/connecting_list.h"

#include <cstring>

#include "log/debug_log.h"
#include "transport/peer_ip.h"
#include "transport/port_timer.h"

namespace zc::transport {

void CConnectingList::insert(int32_t id, CConnection* u, int version, const sockaddr* addr,
                             uint64_t deadline, const uint32_t pair[4],
                             const sockaddr* const* candidates, int count) {
  Entry e{id, u, version, {}, deadline, {0, 0, 0, 0}, {}};
  std::memcpy(&e.addr, addr, addr_size(version));
  if (pair) std::memcpy(e.pair, pair, sizeof(e.pair));
  for (int i = 0; candidates && i < count; ++i) {
    sockaddr_storage c{};
    std::memcpy(&c, candidates[i], addr_size(version));
    e.candidates.push_back(c);
  }
  std::lock_guard<std::mutex> lock(m_lock);
  m_entries.push_back(e);
}

void CConnectingList::remove(int32_t id) {
  std::lock_guard<std::mutex> lock(m_lock);
  for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
    if (it->id != id) continue;
    // Read before erase, which invalidates the iterator that leads to the connection.
    const bool rendezvous = it->conn->m_rendezvous.load(std::memory_order_acquire);
    m_entries.erase(it);
    if (rendezvous) m_entries.remove_if([id](const Entry& e) { return e.id == id; });
    return;
  }
}

CConnection* CConnectingList::retrieve(const sockaddr* addr, int32_t& id) {
  std::lock_guard<std::mutex> lock(m_lock);
  for (Entry& e : m_entries) {
    if ((id == 0 || e.id == id) &&
        same_address(reinterpret_cast<const sockaddr*>(&e.addr), addr, e.version)) {
      id = e.id;
      e.conn->m_worker_holds.fetch_add(1);
      return e.conn;
    }
  }
  return nullptr;
}

bool CConnectingList::named(const Entry& e, const sockaddr* addr) {
  for (const sockaddr_storage& c : e.candidates)
    if (same_address(reinterpret_cast<const sockaddr*>(&c), addr, e.version)) return true;
  return false;
}

// Called with m_lock held and m_record_lock free, since it takes the latter itself. The entry's
// address steers resend_handshakes and m_peer_addr serves the connection, so both change together.
void CConnectingList::adopt(Entry& e, const sockaddr* addr, int32_t& id) {
  CConnection* u = e.conn;
  id = e.id;
  u->m_candidates_pending.store(false, std::memory_order_release);
  char ip[16];
  debug_log("retrieve_r: ip=%s:%u\n", format_ipv4(addr, ip), address_port(addr));
  std::memcpy(&e.addr, addr, addr_size(e.version));
  std::lock_guard<std::mutex> record(u->m_record_lock);
  std::memcpy(&u->m_peer_addr, addr, addr_size(e.version));
  ip_to_words(addr, u->m_request.m_peer_ip, e.version);
}

CConnection* CConnectingList::retrieve_r(const sockaddr* addr, int32_t& id, uint32_t p0,
                                         uint32_t p1, uint32_t p2, uint32_t p3) {
  std::lock_guard<std::mutex> lock(m_lock);
  CConnection* u = match_r(addr, id, p0, p1, p2, p3);
  if (u) u->m_worker_holds.fetch_add(1);
  return u;
}

CConnection* CConnectingList::match_r(const sockaddr* addr, int32_t& id, uint32_t p0, uint32_t p1,
                                      uint32_t p2, uint32_t p3) {
  for (Entry& e : m_entries) {
    // The packet carries the two identifiers in the opposite order.
    if (e.pair[0] != p2 || e.pair[1] != p3 || e.pair[2] != p0 || e.pair[3] != p1) continue;
    if (id != 0 && e.id != id) continue;
    CConnection* u = e.conn;
    if (u->m_candidates_pending.load(std::memory_order_acquire)) {
      adopt(e, addr, id);
      return u;
    }
    if (id == 0) return nullptr;
    // Settled at a source the peer never named, and the peer now answers from
    // one it did: move there, whichever identifier is larger. When both first
    // packets cross in one NAT, it may give one of them a port of its own for
    // a single packet (its way out of the clash) and carry the rest on the
    // named port; the smaller side, keeping its first choice, would then send
    // into a mapping that is gone while the peer hears nothing.
    if (!named(e, reinterpret_cast<const sockaddr*>(&e.addr)) && named(e, addr)) {
      adopt(e, addr, id);
      return u;
    }
    // Settled before: only the side whose own identifier P is the larger
    // follows the source of a later paired handshake.
    const uint64_t p = static_cast<uint64_t>(p1) << 32 | p0;
    const uint64_t q = static_cast<uint64_t>(p3) << 32 | p2;
    if (p > q) {
      adopt(e, addr, id);
      return u;
    }
    std::lock_guard<std::mutex> record(u->m_record_lock);
    ip_to_words(addr, u->m_request.m_peer_ip, e.version);
    return u;
  }
  return nullptr;
}

void CConnectingList::resend_handshakes() {
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_entries.empty()) return;
  for (Entry& e : m_entries) {
    CConnection* u = e.conn;
    const uint64_t now = CPortTimer::now_us();
    const uint64_t last = u->m_last_request_time.load(std::memory_order_acquire);
    // Another thread may store a newer time after now was read; without the first test the
    // unsigned difference would wrap to a huge value. A last time of 0 is due at once.
    if (now < last || now - last <= kResendIntervalUs) continue;
    // Tested ahead of the pending check, so sockets without a settled address expire too. The
    // entry itself stays until remove.
    if (now >= e.deadline) {
      u->m_connecting.store(false, std::memory_order_release);
      continue;
    }
    if (u->m_candidates_pending.load(std::memory_order_acquire)) continue;

    // The record is at most 64 bytes, so it needs no buffer of payload size.
    char buf[CHandshakeRecord::kExtendedSize];
    int size = sizeof(buf);
    CUdtPacket request;
    {
      std::lock_guard<std::mutex> record(u->m_record_lock);
      request.set_id(u->m_rendezvous.load(std::memory_order_acquire) ? u->m_peer_record.m_socket_id
                                                                     : 0);
      if (u->m_request.has_pair_words()) {
        u->m_request.serialize_extended(buf, size);
        request.pack(kCtlPairedHandshake, nullptr, buf, size);
      } else {
        u->m_request.serialize(buf, size);
        request.pack(kCtlHandshake, nullptr, buf, size);
      }
    }
    m_channel->sendto(reinterpret_cast<const sockaddr*>(&e.addr), request);
    u->m_last_request_time.store(CPortTimer::now_us(), std::memory_order_release);
  }
}

bool CConnectingList::empty() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_entries.empty();
}

size_t CConnectingList::size() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_entries.size();
}

}  // namespace zc::transport
