// What the send and receive queues see of a transport connection: the state
// they read and write, and the five calls they make. The connection core
// derives from CConnection; the tests give it a double.
// Threads, locks and their order: README.md in this directory.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/net.h"
#include "transport/handshake.h"
#include "transport/packet.h"
#include "transport/unit.h"

namespace zc::transport {

class CConnection;

// The connection's place on its send schedule (heap position guarded by the
// schedule's mutex).
struct CSendNode {
  CConnection* m_conn = nullptr;
  uint64_t m_timestamp = 1;  // next send time, ticks
  int m_heap_loc = -1;       // -1: not on the heap
};

// The connection's place on the receive worker's timer list. m_on_list is set
// when the connection is handed to the worker (add_connected) and cleared by
// the worker when it drops the connection; only then may it be destroyed.
struct CTimerNode {
  CConnection* m_conn = nullptr;
  uint64_t m_last_check = 1;  // ticks
  uint64_t m_due = 0;         // ticks: when its timers need a run next (receive worker only)
  CTimerNode* m_prev = nullptr;
  CTimerNode* m_next = nullptr;
  std::atomic<bool> m_on_list{false};
  bool m_ack_pending = false;  // on the worker's quick-ACK list (receive worker only)
};

class CConnection {
 public:
  CConnection() {
    m_send_node.m_conn = this;
    m_timer_node.m_conn = this;
  }
  virtual ~CConnection() = default;
  CConnection(const CConnection&) = delete;
  CConnection& operator=(const CConnection&) = delete;

  // --- calls of the workers -------------------------------------------------

  // Receive worker: a data packet from the peer. Stores the unit in the
  // receive buffer (which marks it in use) or leaves it free; -1 when dropped.
  virtual int process_data(CRecvUnit* unit) = 0;
  // Receive worker: a control packet from the peer whose payload is long
  // enough for its type (control_payload_ok).
  virtual void process_control(CUdtPacket& packet) = 0;
  // Receive worker: after every packet for this connection, and every 100 ms.
  // `now` is the worker's clock reading for the packet or the pass (ticks):
  // one reading serves a whole batch.
  virtual void check_timers(uint64_t now) = 0;
  // Receive worker, after check_timers: when the timers have something to do
  // next without a packet (ticks). By default at the 100 ms sweep.
  virtual uint64_t next_timer(uint64_t now) { return now + 100000; }
  // Receive worker, on every pass (at most 10 ms apart) after a data packet:
  // the ACK step of check_timers alone. False once everything received is
  // acknowledged and confirmed, which ends the calls until the next packet.
  virtual bool check_ack(uint64_t now) {
    (void)now;
    return false;
  }
  // Receive worker: a handshake response, or any packet for a connecting
  // socket: 0 connected, 1 handshake goes on, -1 packet not usable. Never
  // raises; the connecting thread learns the outcome from the socket's state.
  virtual int connect(const CUdtPacket& response) = 0;
  // Send worker, under the send schedule's mutex: fills `packet` (header and a
  // payload pointer that stays valid until the next call) and returns its
  // payload length (0: nothing to send); `ts` gets the next send time in ticks
  // (0: leave the schedule; with nothing to send, a time at which to look
  // again). Must not call back into the send schedule.
  virtual int pack_data(CUdtPacket& packet, uint64_t& ts) = 0;
  // Send worker, after a batch with this connection's packets is out and
  // m_sent_seq advanced, under no queue lock: frees what an ACK that came
  // while the batch was in the kernel acknowledged.
  virtual void on_batch_sent() {}

  // --- state the queues read and write --------------------------------------

  int32_t m_id = 0;
  int m_ip_version = AF_INET;

  std::atomic<bool> m_connecting{false};  // cleared by the connecting list at the deadline
  std::atomic<bool> m_connected{false};
  std::atomic<bool> m_broken{false};
  std::atomic<bool> m_closing{false};
  std::atomic<bool> m_rendezvous{false};
  std::atomic<bool> m_blocking_recv{true};
  std::atomic<bool> m_candidates_pending{false};
  std::atomic<uint64_t> m_last_request_time{0};  // µs; 0 = send the next request at once
  std::atomic<int> m_payload_size{0};
  // The newest data packet whose send call has returned (the send worker's
  // mark after each batch). An ACK is bounded by what was packed, which
  // happens before the kernel sees a batch; it frees blocks only up to this
  // mark, the rest once the batch is out (on_batch_sent).
  std::atomic<int32_t> m_sent_seq{0};

  // Guards m_peer_addr while connecting, m_request and m_peer_record. A leaf
  // lock: take it only to read or write those fields, never while calling into
  // a queue. The connecting list takes it under its own mutex.
  std::mutex m_record_lock;
  // Written only while connecting (under m_record_lock); fixed once connected,
  // so the workers read it without the lock after seeing m_connected.
  sockaddr_storage m_peer_addr{};
  CHandshakeRecord m_request;      // own request; fields 8..11 follow the adopted address
  CHandshakeRecord m_peer_record;  // last record received from the peer

  CSendNode m_send_node;
  CTimerNode m_timer_node;
  // Taken by the connecting list's retrieve and retrieve_r under its lock and
  // released by the receive worker when it is done with the packet: the
  // collector destroys no connection the worker still holds (removal from the
  // list takes the same lock, so no hold starts after a close).
  std::atomic<int> m_worker_holds{0};

  const sockaddr* peer_addr() const { return reinterpret_cast<const sockaddr*>(&m_peer_addr); }
};

}  // namespace zc::transport
