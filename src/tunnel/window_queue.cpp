#include "tunnel/window_queue.h"

#include <algorithm>

#include "log/debug_log.h"

namespace zc::tunnel {

using protocol::Packet;

CWindowQueue::CWindowQueue(uint32_t capacity)
    : capacity_(capacity), mask_(capacity - 1), slots_(capacity) {}

CWindowQueue::~CWindowQueue() = default;

uint32_t CWindowQueue::first() const {
  std::lock_guard<std::mutex> g(lock_);
  return first_;
}

uint32_t CWindowQueue::end() const {
  std::lock_guard<std::mutex> g(lock_);
  return end_;
}

bool CWindowQueue::held() const {
  std::lock_guard<std::mutex> g(lock_);
  return end_ != first_;
}

void CWindowQueue::release(Slot& s) {
  s.message = Packet();
  s.length = 0;
  s.timestamp = 0;
  s.socket = 0;
}

// ---- sending window ----

CSendWindowQueue::CSendWindowQueue(uint32_t unacked_limit)
    : CWindowQueue(kCapacity), unacked_limit_(std::min(unacked_limit, kCapacity)) {}

uint32_t CSendWindowQueue::free_slots() const {
  std::lock_guard<std::mutex> g(lock_);
  const uint32_t held = end_ - first_;
  return held >= unacked_limit_ ? 0 : unacked_limit_ - held;
}

size_t CSendWindowQueue::send_data(TunnelContext& ctx, int socket, uint64_t rem_id,
                                   uint32_t socket_rem, const uint8_t* data, size_t len) {
  std::vector<protocol::MsgBytes> batch;
  {
    std::lock_guard<std::mutex> g(lock_);
    const uint64_t now = ctx.now_us();
    if (end_ == first_) progress_at_ = now;
    for (size_t off = 0; off < len; off += protocol::kRdpDataMax) {
      // The caller checked the room for a whole read; a window that is full
      // anyway keeps the rest rather than overwrite an unacknowledged slot.
      if (end_ - first_ >= unacked_limit_) {
        debug_log("**********send_window is full********");
        break;
      }
      const size_t n = std::min(protocol::kRdpDataMax, len - off);
      Packet p = protocol::build_rdp_data(socket_rem, rem_id, end_, {data + off, n});
      if (!p) break;
      Slot& s = slot(end_);
      s.socket = static_cast<uint32_t>(socket);
      s.timestamp = now;
      s.length = static_cast<uint32_t>(p.size());
      s.message = std::move(p);
      batch.push_back(s.message.bytes());
      ++end_;
    }
  }
  // Only on_ack frees the messages, and it runs under the connection table's
  // lock, which the caller holds: the views stay valid without the window lock.
  if (!batch.empty()) ctx.send_packets(socket, batch);
  return batch.size();
}

bool CSendWindowQueue::on_ack(uint32_t n) {
  std::lock_guard<std::mutex> g(lock_);
  if (n == first_) {
    standing_ack_ = first_ != end_;  // the peer lives, and lacks or holds back `first`
    return true;
  }
  if (!inside(n - 1)) return false;
  for (uint32_t i = first_; i != n; ++i) release(slot(i));
  first_ = n;
  progressed_ = true;
  if (probing_) {
    // The message sent again filled a hole: what followed it is likely gone too.
    probing_ = false;
    if (first_ != end_) {
      resending_ = true;
      resend_next_ = first_;
      resend_socket_ = probe_socket_;
    }
  }
  return true;
}

void CSendWindowQueue::send_one(TunnelContext& ctx, int socket, uint32_t n, uint64_t now) {
  protocol::MsgBytes message;
  {
    std::lock_guard<std::mutex> g(lock_);
    Slot& s = slot(n);
    if (s.length == 0) return;
    s.timestamp = now;
    // The message now travels on the new socket, which delivers it reliably:
    // the pump need not send it again there.
    s.socket = static_cast<uint32_t>(socket);
    message = s.message.bytes();
  }
  ctx.send_packet(socket, message);
}

bool CSendWindowQueue::check_retransmit(TunnelContext& ctx, int socket, uint64_t now) {
  bool resent = false;
  std::unique_lock<std::mutex> g(lock_);
  // A host that was stopped (a sleep, a paused machine, a debugger) finds its
  // messages old at once, while the acknowledgements that came meanwhile
  // still wait unread: its own stopped time is not held against the peer.
  if (last_check_ != 0 && now > last_check_ + kPassGapUs) {
    const uint64_t stopped = now - last_check_;
    for (uint32_t n = first_; n != end_; ++n) {
      Slot& s = slot(n);
      if (s.length != 0) s.timestamp = std::min(now, s.timestamp + stopped);
    }
    progress_at_ = std::min(now, progress_at_ + stopped);
  }
  last_check_ = now;
  if (progressed_) {
    progressed_ = false;
    progress_at_ = now;
  }
  if (standing_ack_ && first_ != end_ && now - progress_at_ > kStuckUs &&
      ctx.send_room(socket) >= int64_t(slot(first_).length) + kTransportBlockSlack) {
    progress_at_ = now;
    standing_ack_ = false;
    probing_ = true;
    probe_socket_ = socket;
    const uint32_t oldest = first_;
    g.unlock();
    debug_log("send window: nothing acknowledged for 5 s, message %u sent again\n", oldest);
    send_one(ctx, socket, oldest, now);
    resent = true;  // the one re-send of this pass
    g.lock();
  }
  for (uint32_t n = first_; n != end_; ++n) {
    Slot& s = slot(n);
    if (s.length == 0) continue;
    const uint64_t age = now > s.timestamp ? now - s.timestamp : 0;
    if (age > kDeadUs) return false;
    if (age <= kResendUs) continue;
    s.timestamp = now;
    if (resent || s.socket == static_cast<uint32_t>(socket)) continue;
    if (ctx.send_room(socket) < int64_t(s.length) + kTransportBlockSlack) continue;
    resent = true;
    g.unlock();
    send_one(ctx, socket, n, now);
    g.lock();
  }
  return true;
}

void CSendWindowQueue::resend_all(TunnelContext& ctx, int socket) {
  {
    std::lock_guard<std::mutex> g(lock_);
    resending_ = true;
    resend_next_ = first_;
    resend_socket_ = socket;
  }
  continue_resend(ctx, socket);
}

void CSendWindowQueue::continue_resend(TunnelContext& ctx, int socket) {
  std::vector<protocol::MsgBytes> batch;
  for (;;) {
    batch.clear();
    {
      std::lock_guard<std::mutex> g(lock_);
      if (!resending_) return;
      // A socket change restarts the whole round on the new socket.
      if (resend_socket_ != socket) {
        resend_socket_ = socket;
        resend_next_ = first_;
      }
      // Acknowledged meanwhile: go on from the oldest held message.
      if (resend_next_ - first_ > end_ - first_) resend_next_ = first_;
      int64_t room = ctx.send_room(socket);
      const uint64_t now = ctx.now_us();
      while (resend_next_ != end_ && batch.size() < kResendBatch) {
        Slot& s = slot(resend_next_);
        if (s.length != 0) {
          const int64_t need = int64_t(s.length) + kTransportBlockSlack;
          if (room < need) break;  // the pump goes on once the transport has room again
          room -= need;
          s.timestamp = now;
          // It now travels on the new socket, which delivers it reliably: the
          // pump need not send it again there.
          s.socket = static_cast<uint32_t>(socket);
          batch.push_back(s.message.bytes());
        }
        ++resend_next_;
      }
      if (resend_next_ == end_) resending_ = false;
    }
    if (batch.empty()) return;
    ctx.send_packets(socket, batch);
  }
}

bool CSendWindowQueue::resend_pending() const {
  std::lock_guard<std::mutex> g(lock_);
  return resending_;
}

// ---- receiving window ----

CRecvWindowQueue::CRecvWindowQueue(uint64_t now) : CWindowQueue(kCapacity), last_ack_time_(now) {}

void CRecvWindowQueue::deliver(Packet message) {
  output_.push_back(std::move(message));
  ++delivered_since_ack_;
}

// Moves in-order held messages to the output queue while it has room.
void CRecvWindowQueue::flush() {
  while (!output_full()) {
    Slot& s = slot(first_);
    if (s.length == 0) break;
    deliver(std::move(s.message));
    release(s);
    ++first_;
  }
  if (end_ - first_ > capacity_) end_ = first_;
}

CRecvWindowQueue::Take CRecvWindowQueue::take(Packet message, uint32_t seq, uint64_t now) {
  std::lock_guard<std::mutex> g(lock_);
  const uint32_t ahead = seq - first_;
  if (ahead == 0 && !output_full() && slot(first_).length == 0) {
    if (end_ == first_) ++end_;
    deliver(std::move(message));
    ++first_;
    flush();
    return Take::kDelivered;
  }
  // With the output queue full, even the next expected message waits here.
  if (ahead < capacity_ && slot(seq).length == 0) {
    Slot& s = slot(seq);
    s.length = static_cast<uint32_t>(message.size());
    s.timestamp = now;
    s.message = std::move(message);
    if (seq - first_ >= end_ - first_) end_ = seq + 1;
    return Take::kStored;
  }
  return Take::kDropped;
}

// Queued messages go out several to a system call: one small write per
// message makes one small segment each, and a desktop peer that stops reading
// then fills its receive memory long before its window closes; the kernel
// drops what does not fit and our retransmissions back off for seconds after
// the peer reads again.
CRecvWindowQueue::Write CRecvWindowQueue::write_local(platform::TcpSocket sock) {
  std::lock_guard<std::mutex> g(lock_);
  for (;;) {
    if (output_.empty()) flush();
    // A message without data (or fully written) needs no write.
    while (!output_.empty() &&
           output_offset_ >= output_.front().size() - protocol::rdp_data::kData) {
      output_.pop_front();
      output_offset_ = 0;
      flush();
    }
    if (output_.empty()) return Write::kDone;

    platform::TcpBuffer bufs[platform::kTcpGatherMax];
    size_t count = 0, bytes = 0;
    for (const Packet& m : output_) {
      if (count == platform::kTcpGatherMax || bytes >= kWriteBatchBytes) break;
      const size_t skip = count == 0 ? output_offset_ : 0;
      const size_t len = m.size() - protocol::rdp_data::kData - skip;
      if (len == 0) continue;
      bufs[count++] = {m.data() + protocol::rdp_data::kData + skip, len};
      bytes += len;
    }
    long n = platform::tcp_write_gather(sock, bufs, count);
    if (n == platform::kTcpWouldBlock || n == 0) return Write::kBlocked;
    if (n == platform::kTcpError) {
      debug_log("transmit_to_lcl_rdp send error:%d", platform::tcp_error());
      // The rest of this message is lost; the socket's end shows on the read side.
      output_.pop_front();
      output_offset_ = 0;
      flush();
      return Write::kError;
    }
    // Consume what went out, message by message; flush() only appends.
    while (n > 0 && !output_.empty()) {
      const size_t left = output_.front().size() - protocol::rdp_data::kData - output_offset_;
      if (static_cast<size_t>(n) < left) {
        output_offset_ += static_cast<size_t>(n);
        break;
      }
      n -= static_cast<long>(left);
      output_.pop_front();
      output_offset_ = 0;
      flush();
    }
  }
}

bool CRecvWindowQueue::has_output() const {
  std::lock_guard<std::mutex> g(lock_);
  return !output_.empty();
}

size_t CRecvWindowQueue::output_messages() const {
  std::lock_guard<std::mutex> g(lock_);
  return output_.size();
}

Packet CRecvWindowQueue::make_ack(uint32_t socket_rem, uint64_t rem_id, bool force, uint64_t now) {
  std::lock_guard<std::mutex> g(lock_);
  if (!force && delivered_since_ack_ < kAckEvery && now - last_ack_time_ < kAckIntervalUs) {
    return {};
  }
  delivered_since_ack_ = 0;
  last_ack_time_ = now;
  return protocol::build_rdp_data_ack(socket_rem, rem_id, first_);
}

void CRecvWindowQueue::send_ack(TunnelContext& ctx, int socket, uint32_t socket_rem,
                                uint64_t rem_id, bool force) {
  Packet ack = make_ack(socket_rem, rem_id, force, ctx.now_us());
  if (ack) ctx.send_packet(socket, ack.bytes());
}

}  // namespace zc::tunnel
