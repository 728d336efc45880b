// The receive worker of one port: reads every datagram into a pooled unit,
// hands it to the socket it belongs to, runs the sockets' timers and drives
// the handshakes of sockets that are still connecting.
// Threads, locks and their order: README.md in this directory.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "transport/connecting_list.h"
#include "transport/port_timer.h"
#include "transport/socket_hash.h"
#include "transport/timer_list.h"
#include "transport/udp_channel.h"
#include "transport/unit_pool.h"

namespace zc::transport {

class CRecvQueue {
 public:
  // With nothing due, the worker still looks at its sockets this often (a
  // closed socket is also announced by wake()).
  static constexpr uint64_t kIdleWaitUs = 1000000;

  CRecvQueue() = default;
  // Stops the worker: wakes it and waits for it to leave.
  ~CRecvQueue();
  CRecvQueue(const CRecvQueue&) = delete;
  CRecvQueue& operator=(const CRecvQueue&) = delete;

  // Creates the unit pool (blocks of `units`), the hash, the timer list and
  // the connecting list, and starts the worker. Raises CUDTException 3001 (or
  // 3002 when the first block cannot be allocated). `unit_growth_limit` caps
  // the pool (0: none) and `start_worker` false leaves the worker off, so a
  // test can drive a connection's calls from one thread (both test seams).
  void init(int units, int payload_size, int version, int hash_size, CUdpChannel* channel,
            CPortTimer* timer, int unit_growth_limit = 0, bool start_worker = true);

  void add_connecting(int32_t id, CConnection* u, int version, const sockaddr* addr,
                      uint64_t deadline, const uint32_t pair[4],
                      const sockaddr* const* candidates = nullptr, int count = 0);
  // Removes id's connecting-list entries.
  void remove_connecting(int32_t id);
  // A connection that has just become connected: the worker adds it to its
  // hash and timer list. Sets its timer node's m_on_list.
  void add_connected(CConnection* u);
  // Something the worker only sees on a pass changed (a socket closed):
  // ends its receive wait; it then looks at every socket.
  void wake();

  // One turn of the worker's loop (new entries, one datagram, timers,
  // handshake repeats): the test and fuzz seam for a queue started without
  // its worker.
  void poll_once();

  CUnitPool& unit_pool() { return m_units; }
  CConnectingList& connecting_list() { return *m_connecting; }
  // Datagrams read and thrown away because no unit was free.
  uint64_t discarded_datagrams() const { return m_discarded.load(std::memory_order_relaxed); }

 private:
  void worker();
  void turn();
  void take_new_entries();
  void dispatch(CRecvUnit* unit, const sockaddr* addr, uint64_t batch_time);
  void deliver(CConnection* u, CRecvUnit* unit, uint64_t now);
  void check_timers(uint64_t now);
  // u's timers, then when they are due next.
  void run_timers(CConnection* u, uint64_t now);
  // How long the next read may wait: 10 ms while ACKs or handshakes are due
  // soon, otherwise until the first socket's timers are due.
  int recv_wait_ms();
  void check_acks(uint64_t now);
  void drop_ack_pending(CConnection* u);

  std::thread m_thread;
  CUnitPool m_units;
  CTimerList m_timer_list;
  // Sockets that received data not yet acknowledged and confirmed: their ACK
  // step runs on every pass, not only at the 100 ms sweep.
  std::vector<CConnection*> m_ack_pending;
  std::unique_ptr<CSocketHash> m_hash;
  std::unique_ptr<CConnectingList> m_connecting;
  CUdpChannel* m_channel = nullptr;
  CPortTimer* m_timer = nullptr;
  int m_payload_size = 0;
  int m_version = AF_INET;
  std::unique_ptr<char[]> m_discard_buffer;  // for datagrams that find no free unit
  // One batched read: the units it lands in and the sources (worker only).
  CRecvUnit* m_batch_units[CUdpChannel::kRecvBatch] = {};
  CUdtPacket* m_batch_packets[CUdpChannel::kRecvBatch] = {};
  sockaddr_storage m_batch_from[CUdpChannel::kRecvBatch] = {};
  static constexpr int kMinBatch = 4;
  int m_batch_size = kMinBatch;  // datagrams the next read asks for
  std::atomic<bool> m_closing{false};
  std::atomic<uint64_t> m_discarded{0};
  uint64_t m_next_due = 0;              // ticks: the first socket's timers (worker only)
  std::atomic<bool> m_look_all{false};  // wake(): every socket is looked at on this pass

  std::mutex m_new_lock;
  std::vector<CConnection*> m_new_entries;
  std::atomic<bool> m_new_pending{false};  // m_new_entries is not empty
};

}  // namespace zc::transport
