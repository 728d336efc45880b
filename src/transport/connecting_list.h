// The sockets of one port that are still connecting: finds the one a
// handshake belongs to (by source address, or by pair words for the paired
// handshake) and repeats the handshakes of those whose peer address is settled.
// Threads, locks and their order: README.md in this directory.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <vector>

#include "transport/connection.h"
#include "transport/udp_channel.h"

namespace zc::transport {

class CConnectingList {
 public:
  // Handshakes of a settled entry repeat at this interval.
  static constexpr uint64_t kResendIntervalUs = 100000;

  explicit CConnectingList(CUdpChannel* channel) : m_channel(channel) {}

  // deadline: absolute, microseconds. pair: the entry's w0..w3 (zero when not paired).
  // candidates: the addresses a paired connect sends to (addr among them), kept
  // so that an adopted address the peer never named can give way to one it did.
  void insert(int32_t id, CConnection* u, int version, const sockaddr* addr, uint64_t deadline,
              const uint32_t pair[4], const sockaddr* const* candidates = nullptr, int count = 0);
  // The first entry of id; every entry of id when its socket is in rendezvous mode.
  void remove(int32_t id);
  // The first entry aimed at addr whose id is `id` (any when 0); writes its id.
  // Both retrieve calls take a worker hold on the connection they return
  // (CConnection::m_worker_holds); the caller releases it.
  CConnection* retrieve(const sockaddr* addr, int32_t& id);
  // The entry that a paired handshake with pair words p0..p3 from addr
  // belongs to, adopting addr as its peer address where the rules say so.
  CConnection* retrieve_r(const sockaddr* addr, int32_t& id, uint32_t p0, uint32_t p1, uint32_t p2,
                          uint32_t p3);
  // Receive worker, once per turn: repeats due handshakes of settled entries.
  void resend_handshakes();

  bool empty();
  size_t size();

 private:
  struct Entry {
    int32_t id;
    CConnection* conn;
    int version;
    sockaddr_storage addr;
    uint64_t deadline;
    uint32_t pair[4];
    std::vector<sockaddr_storage> candidates;
  };

  static bool named(const Entry& e, const sockaddr* addr);

  void adopt(Entry& e, const sockaddr* addr, int32_t& id);
  CConnection* match_r(const sockaddr* addr, int32_t& id, uint32_t p0, uint32_t p1, uint32_t p2,
                       uint32_t p3);

  CUdpChannel* m_channel;
  std::mutex m_lock;
  std::list<Entry> m_entries;
};

}  // namespace zc::transport
