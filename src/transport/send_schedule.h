// The connected sockets that have something to send, as a binary min-heap on
// their next send time. The send worker pops the head when it is due.
// Threads, locks and their order: README.md in this directory.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/event.h"
#include "transport/connection.h"
#include "transport/port_timer.h"

namespace zc::transport {

// One packet of a batch the send worker takes off the schedule.
struct CSendSlot {
  CUdtPacket packet;
  sockaddr_storage addr;
  CConnection* conn;
};

class CSendSchedule {
 public:
  // Packets per batch at most (the port layer's datagrams per system call).
  static constexpr int kMaxBatch = 64;

  // The most sockets of one port that can be sending at the same time.
  static constexpr int kCapacity = 4096;

  // window_event: signalled when the heap goes from empty to non-empty;
  // timer: woken when a socket becomes the new head.
  CSendSchedule(platform::AutoResetEvent* window_event, CPortTimer* timer);

  // Puts u on the heap, due now, if it is not there. If it is there and
  // `reschedule` is set, makes it due now; otherwise leaves it alone.
  void update(CConnection* u, bool reschedule);
  // Send worker: the due head's next packet and its destination. 1, or -1 when
  // nothing is due or the head had nothing to send. After a 1 the packet's
  // payload still points into the connection: the worker calls sent() once
  // the datagram is out.
  int pop(sockaddr_storage& addr, CUdtPacket& packet);
  void sent();
  // Send worker: packs every packet due at `now`, taking the head while it is
  // due, into out[0..max) (max at most kMaxBatch); a socket due again at once
  // (only through its carried lateness) is taken again, so its packets lie
  // next to each other. A probe pair is never split across batches. The
  // number of slots filled; their sockets stay in flight until sent_batch().
  int pop_due(uint64_t now, CSendSlot* out, int max);
  // The batch is out: each socket learns how far its new data went, and
  // remove() may return for them.
  void sent_batch(const CSendSlot* slots, int n);
  // Takes u off the heap and waits out a send of its packet in progress, so
  // that afterwards the send worker holds nothing of u.
  void remove(CConnection* u);
  // The head's time (ticks), 0 when the heap is empty.
  uint64_t next_time();
  int size();

 private:
  // All with m_lock held.
  // `wake` false: the send worker puts back a socket it just packed; it reads
  // the head's time itself before it sleeps, so signalling it would only cost
  // two event signals per packet and an extra turn of its sleep.
  bool insert(uint64_t ts, CConnection* u, bool wake = true);
  void remove_(CConnection* u);
  void sift_up(int pos);
  void sift_down(int pos);
  void place(int pos, CSendNode* node);

  std::mutex m_lock;
  bool in_flight(const CConnection* u) const;

  std::condition_variable m_in_flight_done;
  // The sockets of the batch popped and not yet sent.
  std::array<CConnection*, kMaxBatch> m_in_flight{};
  int m_in_flight_count = 0;
  std::array<CSendNode*, kCapacity> m_heap{};
  int m_last = -1;  // index of the last entry
  platform::AutoResetEvent* m_window_event;
  CPortTimer* m_timer;
};

}  // namespace zc::transport
