// A connection double for the queue tests: records what the workers hand it,
// and produces a fixed run of paced data packets when the send worker asks.
#pragma once

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "transport/connection.h"
#include "transport/port_timer.h"
#include "transport/recv_queue.h"
#include "transport/unit_pool.h"

namespace zc::transport::test {

class FakeConnection : public CConnection {
 public:
  explicit FakeConnection(int32_t id, bool connected = true) {
    m_id = id;
    m_connected = connected;
    m_payload_size = 956;
  }

  void set_peer(const sockaddr_in& peer) { std::memcpy(&m_peer_addr, &peer, sizeof(peer)); }

  // --- receive side
  int process_data(CRecvUnit* unit) override {
    std::lock_guard<std::mutex> lock(mutex);
    data_seqs.push_back(unit->m_packet.seq_no());
    arrivals.push_back(unit->m_packet.arrival());
    if (keep_units) {
      keep_units->mark_used(unit);
      kept.push_back(unit);
    }
    return 0;
  }
  void process_control(CUdtPacket& packet) override {
    std::lock_guard<std::mutex> lock(mutex);
    control_types.push_back(packet.type());
  }
  void check_timers(uint64_t) override { timer_checks.fetch_add(1); }
  bool check_ack(uint64_t) override {
    ack_checks.fetch_add(1);
    return ack_pending.load();
  }
  int connect(const CUdtPacket& response) override {
    std::lock_guard<std::mutex> lock(mutex);
    connect_lengths.push_back(response.length());
    connect_ids.push_back(response.id());
    const int result = connect_result;
    if (result == 0 && complete_into != nullptr) {
      // As the core does on completing: connected, handed to the worker, and
      // deaf to further handshakes on the connecting list.
      m_connected = true;
      complete_into->add_connected(this);
      connect_result = -1;
    }
    return result;
  }

  // --- send side: `to_send` packets to `peer_id`, one every `interval_us`.
  int pack_data(CUdtPacket& packet, uint64_t& ts) override {
    const uint64_t now = CPortTimer::read_ticks();
    if (sent >= to_send) {
      ts = 0;
      return 0;
    }
    if (next_due != 0 && now < next_due) early_calls.fetch_add(1);
    packet.set_seq_no(m_id * 1000 + sent);
    packet.set_msg_word(kMsgFirst | kMsgLast | 1);
    packet.set_timestamp(0);
    packet.set_id(peer_id);
    packet.set_payload(payload, sizeof(payload));
    sent.fetch_add(1);
    next_due = now + interval_us;
    ts = sent < to_send ? next_due : 0;
    return sizeof(payload);
  }

  std::vector<int32_t> seqs() {
    std::lock_guard<std::mutex> lock(mutex);
    return data_seqs;
  }
  size_t data_count() {
    std::lock_guard<std::mutex> lock(mutex);
    return data_seqs.size();
  }
  size_t connect_count() {
    std::lock_guard<std::mutex> lock(mutex);
    return connect_lengths.size();
  }

  std::mutex mutex;
  std::vector<int32_t> data_seqs;
  std::vector<uint64_t> arrivals;  // of each data packet, as the worker read it
  std::vector<int> control_types;
  std::vector<int> connect_lengths;
  std::vector<int32_t> connect_ids;
  std::atomic<int> ack_checks{0};
  std::atomic<bool> ack_pending{true};
  std::atomic<int> timer_checks{0};
  int connect_result = 1;
  CRecvQueue* complete_into = nullptr;  // when set, a completing connect joins this queue
  CUnitPool* keep_units = nullptr;      // when set, every data unit is kept in use
  std::vector<CRecvUnit*> kept;

  int32_t peer_id = 0;
  int to_send = 0;
  uint64_t interval_us = 0;
  std::atomic<int> sent{0};
  uint64_t next_due = 0;
  std::atomic<int> early_calls{0};
  char payload[8] = {'p', 'a', 'y', 'l', 'o', 'a', 'd', '!'};
};

}  // namespace zc::transport::test
