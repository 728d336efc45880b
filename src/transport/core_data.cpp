// Data transfer of a connected socket: send and receive calls, packing with
// pacing, data and control processing, acknowledgements and timers.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "log/debug_log.h"
#include "transport/ack_history.h"
#include "transport/arrival_window.h"
#include "transport/core.h"
#include "transport/loss_lists.h"
#include "transport/notify.h"
#include "transport/port_timer.h"
#include "transport/recv_buffer.h"
#include "transport/recv_queue.h"
#include "transport/room_signal.h"
#include "transport/send_buffer.h"
#include "transport/send_queue.h"
#include "transport/seq_numbers.h"
#include "transport/udt_cc.h"
#include "transport/udt_exception.h"
#include "transport/wire_checks.h"

namespace zc::transport {
namespace {

constexpr int kLightAckSpacing = 64;
// Carried lateness at most: one send batch of packets, and never more than
// 1 ms of the socket's rate (bench/README.md).
constexpr uint64_t kMaxBurstPackets = 64;
constexpr uint64_t kMaxBurstUs = 1000;
constexpr uint64_t kAck2SpacingUs = 10000;
constexpr int kBrokenExpiries = 20;
constexpr int kGraceTimer = 30;
constexpr int kGraceShutdown = 60;
constexpr int kGraceViolation = 0;
constexpr int kMinAdvertisedWindow = 2;
constexpr uint64_t kMaxWarnedInterval = 1000000;  // µs

// A control packet's control information, as 32-bit words.
const int32_t* control_words(const CUdtPacket& packet) {
  return reinterpret_cast<const int32_t*>(packet.payload());
}

}  // namespace

int CUDT::send_packet(CUdtPacket& packet) { return m_send_queue->sendto(peer_addr(), packet); }

void CUDT::send_control(int type, const int32_t* info, void* payload, int size) {
  CUdtPacket packet;
  packet.pack(type, info, payload, size);
  packet.set_timestamp(0);
  packet.set_id(m_peer_id);
  send_packet(packet);
}

int CUDT::send(const char* data, int len) {
  if (m_sock_type == 2) throw CUDTException(UdtErrorCode::kNotInDatagramMode, 0);
  if (m_broken || m_closing) throw CUDTException(UdtErrorCode::kConnectionBroken, 0);
  if (!m_connected) throw CUDTException(UdtErrorCode::kNoConnection, 0);
  if (len <= 0) return 0;
  std::lock_guard<std::mutex> lock(m_send_lock);
  if (m_send_buffer->used_blocks() == 0) m_last_response_time = ticks();
  if (m_send_buffer->used_blocks() >= m_send_buffer_packets) {
    if (!m_blocking_send) throw CUDTException(UdtErrorCode::kSendNoBuffer, 0);
    {
      std::unique_lock<std::mutex> wait(m_send_block_lock);
      auto ready = [this] {
        return m_broken || !m_connected || m_closing || !m_peer_healthy ||
               m_send_buffer->used_blocks() < m_send_buffer_packets;
      };
      if (m_send_timeout < 0)
        m_send_block_cond.wait(wait, ready);
      else
        m_send_block_cond.wait_for(wait, std::chrono::milliseconds(m_send_timeout), ready);
    }
    if (m_broken || m_closing) throw CUDTException(UdtErrorCode::kConnectionBroken, 0);
    if (!m_connected) throw CUDTException(UdtErrorCode::kNoConnection, 0);
    if (!m_peer_healthy) {
      m_peer_healthy = true;
      throw CUDTException(UdtErrorCode::kPeerError, 0);
    }
    if (m_send_buffer->used_blocks() >= m_send_buffer_packets) {
      if (m_send_timeout >= 0) throw CUDTException(UdtErrorCode::kTimedOut, 0);
      return 0;
    }
  }
  const int64_t room =
      int64_t(m_send_buffer_packets - m_send_buffer->used_blocks()) * m_payload_size;
  const int size = static_cast<int>(len < room ? len : room);
  m_send_buffer->append(data, size);
  m_send_queue->schedule()->update(this, false);
  return size;
}

int CUDT::recv(char* data, int len) {
  if (m_sock_type == 2) throw CUDTException(UdtErrorCode::kNotInDatagramMode, 0);
  if (!m_connected) throw CUDTException(UdtErrorCode::kNoConnection, 0);
  if ((m_broken || m_closing) && m_recv_buffer->readable_units() == 0)
    throw CUDTException(UdtErrorCode::kConnectionBroken, 0);
  if (len <= 0) return 0;
  std::lock_guard<std::mutex> lock(m_recv_lock);
  if (m_recv_buffer->readable_units() == 0) {
    if (!m_blocking_recv) throw CUDTException(UdtErrorCode::kRecvNoData, 0);
    std::unique_lock<std::mutex> wait(m_recv_data_lock);
    auto ready = [this] {
      return m_recv_buffer->readable_units() > 0 || m_broken || m_closing || !m_connected;
    };
    if (m_recv_timeout < 0)
      m_recv_data_cond.wait(wait, ready);
    else
      m_recv_data_cond.wait_for(wait, std::chrono::milliseconds(m_recv_timeout), ready);
  }
  if (!m_connected) throw CUDTException(UdtErrorCode::kNoConnection, 0);
  if ((m_broken || m_closing) && m_recv_buffer->readable_units() == 0)
    throw CUDTException(UdtErrorCode::kConnectionBroken, 0);
  const int n = m_recv_buffer->read(data, len);
  if (n == 0 && m_recv_timeout >= 0) throw CUDTException(UdtErrorCode::kTimedOut, 0);
  return n;
}

int CUDT::readable_bytes() const {
  if (!m_recv_buffer) return 0;
  return m_recv_buffer->readable_bytes();
}

int64_t CUDT::unacked_bytes() const {
  if (!m_send_buffer) return 0;
  return int64_t(m_send_buffer->used_blocks()) * m_payload_size;
}

int64_t CUDT::backlog_bytes() {
  if (!m_send_buffer) return 0;
  int sent = 0;
  {
    std::lock_guard<std::mutex> lock(m_ack_lock);
    sent = seq_offset(m_last_data_ack, seq_next(m_send_seq.load(std::memory_order_acquire)));
  }
  const int64_t blocks = int64_t(m_send_buffer->used_blocks()) - (sent > 0 ? sent : 0);
  return blocks > 0 ? blocks * m_payload_size : 0;
}

int CUDT::pack_data(CUdtPacket& packet, uint64_t& ts) {
  int payload = 0;
  bool probe = false;
  // Read per packet, not once per batch: the pacing counts the time the batch
  // takes to pack (with one reading the sender ran at under half the rate).
  const uint64_t entertime = ticks();
  if (m_target_time != 0 && entertime > m_target_time) m_lateness += entertime - m_target_time;
  // Carried lateness is what lets one socket fill a send batch; capped, so a
  // worker that slept long catches up with a bounded burst, not a flood.
  const uint64_t cap = std::min<uint64_t>(m_interval * kMaxBurstPackets, kMaxBurstUs * m_freq);
  if (m_lateness > cap) m_lateness = cap;

  // Retransmissions first. Numbers the peer acknowledged meanwhile are
  // skipped, so a stale entry never takes the socket off the schedule.
  for (int32_t lost; payload == 0 && (lost = m_send_loss_list->pop_first()) >= 0;) {
    int32_t msgno = 0;
    int msglen = 0;
    char* copy = nullptr;
    {
      // An ACK may free the block and the application refill it as soon as
      // the lock is released, so a retransmission goes out from a copy.
      std::lock_guard<std::mutex> lock(m_ack_lock);
      const int offset = seq_offset(m_last_data_ack, lost);
      if (offset < 0) continue;
      char* data = nullptr;
      payload = m_send_buffer->block_at(&data, offset, msgno, msglen);
      if (payload > 0) {
        copy = m_retransmit_copy.get() + size_t(m_retransmit_slot) * size_t(m_payload_size);
        m_retransmit_slot = (m_retransmit_slot + 1) % CSendSchedule::kMaxBatch;
        std::memcpy(copy, data, static_cast<size_t>(payload));
      }
    }
    if (payload == -1) {
      int32_t range[2] = {lost, seq_next(lost, msglen - 1)};
      send_control(kCtlDropRequest, &msgno, range, 8);
      m_send_loss_list->remove(range[1]);
      if (seq_compare(m_send_seq, range[1]) < 0) {
        m_send_seq = range[1];
        m_sent_seq = range[1];  // dropped, never to be sent: nothing to wait for
      }
      payload = 0;
      continue;
    }
    if (payload == 0) continue;
    packet.set_seq_no(lost);
    packet.set_msg_word(static_cast<uint32_t>(msgno));
    packet.set_payload(copy, payload);
    ++m_retrans_total;
  }

  if (payload == 0) {
    int window = m_flow_window;
    if (m_cwnd < window) window = m_cwnd;
    char* data = nullptr;
    int32_t msgno = 0;
    if (window >= seq_count(m_last_ack_received, seq_next(m_send_seq)) &&
        (payload = m_send_buffer->next_block(&data, msgno)) > 0) {
      const int32_t seq = seq_next(m_send_seq);
      m_send_seq = seq;
      m_cc->set_send_seq(seq);
      packet.set_seq_no(seq);
      packet.set_msg_word(static_cast<uint32_t>(msgno));
      packet.set_payload(data, payload);
      probe = (seq & 0xF) == 0;
    } else {
      m_target_time = 0;
      m_lateness = 0;
      ts = 0;
      return 0;
    }
  }

  packet.set_timestamp(static_cast<uint32_t>(entertime / m_freq - m_start_time));
  packet.set_id(m_peer_id);
  m_cc->on_packet_sent(&packet);
  ++m_sent_total;

  if (probe) {
    ts = entertime;
  } else if (m_lateness >= m_interval) {
    ts = entertime;
    m_lateness -= m_interval;
  } else {
    ts = entertime + m_interval - m_lateness;
    m_lateness = 0;
  }
  m_target_time = ts;
  return payload;
}

int CUDT::process_data(CRecvUnit* unit) {
  CUdtPacket& packet = unit->m_packet;
  const uint64_t at = arrived(packet);
  m_expiry_count = 1;
  m_last_response_time = at;
  m_cc->on_packet_received(&packet);
  ++m_packet_count;
  ++m_recv_total;
  // The windows count microseconds; ticks are microseconds (frequency 1).
  m_recv_window->on_arrival(at);
  const int32_t seq = packet.seq_no();
  if ((seq & 0xF) == 0) m_recv_window->on_probe_start(at);
  if ((seq & 0xF) == 1) m_recv_window->on_probe_end(at);

  const int offset = seq_offset(m_last_ack_sent, seq);
  if (offset < 0 || offset >= m_recv_buffer->free_slots()) return -1;
  if (m_recv_buffer->put(unit, offset) < 0) return -1;

  if (seq_compare(seq, seq_next(m_recv_seq)) > 0) {
    const int32_t first = seq_next(m_recv_seq), last = seq_prev(seq);
    m_recv_loss_list->insert(first, last);
    if (first == last) {
      int32_t word = first;
      send_loss_report(&word, 1);
    } else {
      int32_t words[2] = {static_cast<int32_t>(first | 0x80000000u), last};
      send_loss_report(words, 2);
    }
    m_recv_loss_total += seq_count(first, last);
  }
  if (packet.length() != m_payload_size) m_next_ack_time = at;
  if (seq_compare(seq, m_recv_seq) > 0)
    m_recv_seq = seq;
  else
    m_recv_loss_list->remove(seq);
  return 0;
}

void CUDT::send_loss_report(const int32_t* list, int words) {
  if (list) {
    send_control(kCtlLossReport, nullptr, const_cast<int32_t*>(list), words * 4);
  } else {
    if (m_recv_loss_list->length() == 0) return;
    const int limit = m_payload_size / 4;
    std::vector<int32_t> buf(static_cast<size_t>(limit));
    int len = 0;
    m_recv_loss_list->encode(buf.data(), len, limit);
    if (len == 0) return;
    send_control(kCtlLossReport, nullptr, buf.data(), len * 4);
  }
  ++m_nak_sent_total;
  uint64_t us = uint64_t(m_rtt + 4 * m_rtt_var);
  const int speed = m_recv_window->arrival_rate();
  if (speed > 0) us += uint64_t(m_recv_loss_list->length()) * 1000000u / uint64_t(speed);
  m_nak_interval = us * m_freq;
  if (m_nak_interval < m_min_nak_interval) m_nak_interval = m_min_nak_interval;
}

void CUDT::send_ack(bool light) {
  int32_t ack = m_recv_loss_list->length() == 0 ? seq_next(m_recv_seq) : m_recv_loss_list->first();
  if (ack == m_last_ack_confirmed) return;
  if (light) {
    send_control(kCtlAck, nullptr, &ack, 4);
    return;
  }
  const uint64_t now = ticks();
  int advance = 0;
  if (seq_compare(ack, m_last_ack_sent) > 0) {
    advance = seq_offset(m_last_ack_sent, ack);
    m_last_ack_sent = ack;
  } else if (ack == m_last_ack_sent) {
    if (now - m_last_full_ack_time < uint64_t(m_rtt + 4 * m_rtt_var) * m_freq) return;
  } else {
    return;
  }
  if (seq_compare(m_last_ack_sent, m_last_ack_confirmed) > 0) {
    m_ack_counter = ack_next(m_ack_counter);
    int32_t words[6];
    words[0] = m_last_ack_sent;
    words[1] = m_rtt;
    words[2] = m_rtt_var;
    // The slots this ACK makes readable are taken once it is out.
    const int avail = m_recv_buffer->free_slots() - advance;
    words[3] = avail < kMinAdvertisedWindow ? kMinAdvertisedWindow : avail;
    int size = 16;
    if (now - m_last_full_ack_time > m_syn_interval) {
      words[4] = m_recv_window->arrival_rate();
      words[5] = m_recv_window->capacity();
      m_rate_reports.fetch_add(1, std::memory_order_relaxed);
      if (words[4] > 1)
        m_rate_report_sum.fetch_add(words[4], std::memory_order_relaxed);
      else
        m_rate_reports_empty.fetch_add(1, std::memory_order_relaxed);
      size = 24;
      m_last_full_ack_time = now;
    }
    send_control(kCtlAck, &m_ack_counter, words, size);
    m_ack_history->store(m_ack_counter, m_last_ack_sent);
    ++m_ack_sent_total;
  }
  // Readable only once the ACK is out: a reader that takes the last bytes and closes at once
  // would otherwise send its shutdown ahead of the ACK, and the sender would never learn that
  // its tail arrived.
  if (advance > 0) {
    m_recv_buffer->advance_ack(advance);
    if (m_blocking_recv) unlock_then_notify_one(m_recv_data_lock, m_recv_data_cond);
  }
}

// Offsets from the last ACK received rather than comparisons with each end:
// a number a quarter of the space or more away from the window would compare
// as both "not older" and "not beyond" it.
int CUDT::ack_position(int32_t s) const { return seq_offset(m_last_ack_received, s); }
int CUDT::ack_window() const { return seq_offset(m_last_ack_received, seq_next(m_send_seq)); }

bool CUDT::free_acked() {
  int32_t upto = m_full_ack;
  const int32_t out = seq_next(m_sent_seq.load(std::memory_order_acquire));
  if (seq_compare(upto, out) > 0) upto = out;
  const int offset = seq_offset(m_last_data_ack, upto);
  if (offset <= 0) return false;
  m_send_buffer->drop_acked(offset);
  m_last_data_ack = upto;
  return true;
}

// After every batch, freed or not: a sender that keeps the unsent backlog
// short (udt_send_backlog) waits for the backlog to go out, not for the ACK.
void CUDT::on_batch_sent() {
  bool freed = false;
  {
    std::lock_guard<std::mutex> lock(m_ack_lock);
    freed = free_acked();
  }
  if (freed && m_blocking_send) unlock_then_notify_one(m_send_block_lock, m_send_block_cond);
  announce_room();
}

void CUDT::announce_room() {
  if (m_room_wanted.load(std::memory_order_acquire) &&
      m_room_wanted.exchange(false, std::memory_order_acq_rel))
    room_signal().fire(m_id);
}

void CUDT::update_rtt(int rtt) {
  // Both stay within 0 .. kMaxRttUs, so the sums below fit an int.
  rtt = clamp_rtt(rtt);
  const int64_t old = m_rtt;
  m_rtt_var = static_cast<int>((int64_t(m_rtt_var) * 3 + std::llabs(rtt - old)) >> 2);
  m_rtt = static_cast<int>((old * 7 + rtt) >> 3);
  m_cc->set_rtt(m_rtt);
}

void CUDT::break_connection(int grace) {
  m_broken_grace = grace;
  m_closing = true;
  m_broken = true;
  m_send_queue->schedule()->remove(this);
  wake_blocked();
  CPortTimer::signal_state_change();
}

void CUDT::process_control(CUdtPacket& packet) {
  const uint64_t arrival = arrived(packet);
  m_expiry_count = 1;
  m_last_response_time = arrival;
  switch (packet.type()) {
    case kCtlAck:
      if (packet.length() == 4)
        process_light_ack(packet);
      else
        process_ack(packet, arrival);
      break;
    case kCtlLossReport:
      process_loss_report(packet);
      break;
    case kCtlCongestionWarning:
      process_congestion_warning();
      break;
    case kCtlAck2:
      process_ack2(packet, arrival);
      break;
    case kCtlShutdown:
      process_shutdown();
      break;
    case kCtlDropRequest:
      process_drop_request(packet);
      break;
    case kCtlPeerError:
      m_peer_healthy = false;
      break;
    case kCtlUserDefined:
      m_cc->on_custom_message(&packet);
      update_rate();
      break;
    case kCtlHandshake:
    case kCtlPairedHandshake:
      reply_to_handshake(packet);
      break;
    default:
      break;
  }
}

void CUDT::process_light_ack(const CUdtPacket& packet) {
  const int32_t ack = control_words(packet)[0];
  const int pos = ack_position(ack);
  if (!is_seq_no(ack) || pos > ack_window()) {
    note_wire_drop(WireDrop::kLightAck);
    return;
  }
  if (pos >= 0) {
    m_flow_window -= pos;
    m_last_ack_received = ack;
    m_cc->on_light_ack(ack);
    update_rate();
  }
}

void CUDT::process_ack(const CUdtPacket& packet, uint64_t arrival) {
  const int32_t* words = control_words(packet);
  const int nwords = packet.length() / 4;
  if (nwords < 4) return;
  const int32_t ackseq = packet.ack_seq_no();
  if (!is_seq_no(ackseq) || !is_seq_no(words[0])) {
    note_wire_drop(WireDrop::kAckNumber);
    return;
  }
  const int32_t ack = words[0];
  const int pos = ack_position(ack);
  if (pos > ack_window()) {
    debug_log("udt: ack beyond what was sent, connection broken\n");
    break_connection(kGraceViolation);
    return;
  }
  // Confirmed only once it is known to be taken: the peer never repeats an
  // ACK that ACK2 confirmed.
  if (arrival - m_last_ack2_time > kAck2SpacingUs * m_freq || ackseq == m_last_ack2_sent) {
    int32_t info = ackseq;
    send_control(kCtlAck2, &info);
    m_last_ack2_sent = ackseq;
    m_last_ack2_time = arrival;
  }
  if (pos >= 0) {
    m_flow_window = clamp_flow_window(words[3]);
    m_last_ack_received = ack;
  }
  bool freed = false;
  {
    // A fast peer can acknowledge a batch before its send call returns; its
    // blocks are freed once it has (on_batch_sent), so the application
    // cannot overwrite one the kernel is still reading.
    std::unique_lock<std::mutex> lock(m_ack_lock);
    if (seq_offset(m_full_ack, ack) <= 0) return;
    m_full_ack = ack;
    freed = free_acked();
    m_send_loss_list->remove(seq_prev(ack));
  }
  if (m_blocking_send) {
    unlock_then_notify_one(m_send_block_lock, m_send_block_cond);
  }
  if (freed) announce_room();
  m_send_queue->schedule()->update(this, false);
  const int rtt = words[1];
  update_rtt(rtt);
  if (nwords > 4) {
    if (words[4] > 0) {
      // Slow start reads the rate only when it ends, a few ACKs after the
      // start: the receiver's latest report sets it, where the 7/8 average
      // would still lean on the initial 16 a second.
      const int rate = clamp_rate(words[4]);
      if (m_cc->wants_latest_rate())
        m_delivery_rate = rate;
      else
        m_delivery_rate = static_cast<int>((int64_t(m_delivery_rate) * 7 + rate) >> 3);
      m_cc->set_recv_rate(m_delivery_rate);
    }
    if (nwords > 5 && words[5] > 0) {
      m_bandwidth = static_cast<int>((int64_t(m_bandwidth) * 7 + clamp_rate(words[5])) >> 3);
      m_cc->set_bandwidth(m_bandwidth);
    }
  }
  AckReport report;
  report.ack = ack;
  report.rtt_us = rtt;
  report.arrival_rate = nwords > 4 ? words[4] : 0;
  report.capacity = nwords > 5 ? words[5] : 0;
  report.now_us = arrival;
  report.app_limited = m_send_buffer->used_blocks() < m_cwnd;
  m_cc->on_ack_report(report);
  m_cc->on_ack(ack);
  update_rate();
}

void CUDT::process_loss_report(const CUdtPacket& packet) {
  const int32_t* words = control_words(packet);
  const int nwords = packet.length() / 4;
  if (nwords < 1) return;
  // Checked whole before the congestion control reads it.
  const int32_t cur = m_send_seq;
  if (!loss_report_fit(words, nwords, cur)) {
    debug_log("udt: loss report beyond what was sent, connection broken\n");
    break_connection(kGraceViolation);
    return;
  }
  m_cc->on_loss(words, nwords);
  update_rate();
  for (int i = 0; i < nwords; ++i) {
    const bool range = words[i] < 0;
    const int32_t lo = words[i] & kMaxSeqNo, hi = range ? words[++i] : lo;
    if (ack_position(hi) < 0) continue;  // acknowledged meanwhile
    m_send_loss_total +=
        m_send_loss_list->insert(ack_position(lo) < 0 ? m_last_ack_received.load() : lo, hi);
  }
  m_send_queue->schedule()->update(this, true);
}

void CUDT::process_congestion_warning() {
  // update_rate() resets the interval after every packet; the cap only
  // keeps a flood of warnings from overflowing the conversion.
  if (m_interval < kMaxWarnedInterval * m_freq)
    m_interval = static_cast<uint64_t>(std::ceil(double(m_interval) * 1.125));
  m_last_decrease_seq = m_send_seq;
}

void CUDT::process_ack2(const CUdtPacket& packet, uint64_t arrival) {
  if (!is_seq_no(packet.ack_seq_no())) {
    note_wire_drop(WireDrop::kAck2Number);
    return;
  }
  int32_t data_ack = 0;
  const int rtt = m_ack_history->acknowledge(packet.ack_seq_no(), data_ack, arrival);
  if (rtt <= 0) return;
  update_rtt(rtt);
  if (seq_compare(data_ack, m_last_ack_confirmed) > 0) m_last_ack_confirmed = data_ack;
}

void CUDT::process_shutdown() {
  // Before closing: a connecting thread that wakes and sees the socket closing
  // must also see that the peer shut a made connection down in order.
  m_peer_shutdown = true;
  m_closing = true;
  m_broken = true;
  m_broken_grace = kGraceShutdown;
  wake_blocked();
  CPortTimer::signal_state_change();
}

void CUDT::process_drop_request(const CUdtPacket& packet) {
  const int32_t* words = control_words(packet);
  if (packet.length() / 4 < 2) return;
  // A message the sender gave up lies within the window we offered it.
  // The message number is its 29 bits (a sender may leave its boundary bits on).
  if (!is_seq_no(words[0]) || !is_seq_no(words[1]) || seq_compare(words[0], words[1]) > 0 ||
      seq_offset(m_last_ack_sent, words[1]) >= m_recv_buffer_packets) {
    note_wire_drop(WireDrop::kDropRequest);
    return;
  }
  m_recv_buffer->drop_message(packet.msg_no());
  m_recv_loss_list->remove(words[0], words[1]);
  if (seq_compare(words[0], seq_next(m_recv_seq)) <= 0 && seq_compare(words[1], m_recv_seq) > 0)
    m_recv_seq = words[1];
}

// The full ACK is due every ACK period, the light one every 64 packets.
uint64_t CUDT::ack_step(uint64_t now) {
  // At or past: ticks are microseconds, so a short packet's "ACK now" often
  // lands in the same tick as this check.
  if (now >= m_next_ack_time ||
      (m_cc->ack_interval() > 0 && m_packet_count >= m_cc->ack_interval())) {
    send_ack(false);
    now = ticks();
    m_next_ack_time =
        now + (m_cc->ack_period() > 0 ? uint64_t(m_cc->ack_period()) * m_freq : m_syn_interval);
    m_packet_count = 0;
    m_light_ack_count = 1;
  } else if (m_light_ack_count * kLightAckSpacing <= m_packet_count) {
    send_ack(true);
    ++m_light_ack_count;
  }
  return now;
}

// Between packets the worker's idle sweep comes only every 100 ms; a sender
// in slow start that has used up its window would wait that long for the
// ACK that opens the next one.
bool CUDT::check_ack(uint64_t now) {
  const int32_t ack =
      m_recv_loss_list->length() == 0 ? seq_next(m_recv_seq) : m_recv_loss_list->first();
  if (ack == m_last_ack_confirmed) return false;
  ack_step(now);
  return true;
}

void CUDT::check_timers(uint64_t now) {
  update_rate();
  now = ack_step(now);

  // The loss report is repeated while holes remain: a lost report would
  // otherwise leave the hole to the sender's expiry timer.
  if (m_recv_loss_list->length() > 0 && now > m_next_nak_time) {
    send_loss_report(nullptr, 0);
    m_next_nak_time = now + m_nak_interval;
  }

  if (now <= expiry_time()) return;
  if (m_expiry_count > kBrokenExpiries) {
    break_connection(kGraceTimer);
    return;
  }
  if (m_send_buffer->used_blocks() > 0) {
    if (seq_next(m_send_seq) != m_last_ack_received && m_send_loss_list->length() == 0) {
      m_send_loss_total += m_send_loss_list->insert(m_last_ack_received, m_send_seq);
    }
    m_cc->on_timeout();
    update_rate();
    m_send_queue->schedule()->update(this, true);
  } else {
    send_control(kCtlKeepAlive);
  }
  ++m_expiry_count;
  m_last_response_time = now;
}

uint64_t CUDT::expiry_time() {
  if (m_cc->custom_timeout()) return m_last_response_time + uint64_t(m_cc->timeout()) * m_freq;
  uint64_t interval = uint64_t(m_expiry_count) * uint64_t(m_rtt + 4 * m_rtt_var) + 10000;
  interval *= m_freq;
  const uint64_t floor = uint64_t(m_expiry_count) * m_min_expiry_interval;
  if (interval < floor) interval = floor;
  return m_last_response_time + interval;
}

// Without packets only the expiry (keep-alive, retransmission, break) and a
// repeated loss report are timed; ACKs of fresh data are the quick-ACK
// list's (check_ack), the rest runs when a packet comes.
uint64_t CUDT::next_timer(uint64_t now) {
  uint64_t due = expiry_time() + 1;
  if (m_recv_loss_list->length() > 0) due = std::min(due, m_next_nak_time + 1);
  return due > now ? due : now;
}

void CUDT::update_rate() {
  m_interval = static_cast<uint64_t>(m_cc->period() * double(m_freq));
  m_cwnd = static_cast<int>(m_cc->window());
  if (m_max_bandwidth > 0) {
    const double min_period = 1000000.0 / (double(m_max_bandwidth) / m_mss);
    const uint64_t floor = static_cast<uint64_t>(min_period * double(m_freq));
    if (m_interval < floor) m_interval = floor;
  }
}

}  // namespace zc::transport
