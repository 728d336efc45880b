// The two sliding windows of a tunnel: the sending window keeps every data
// message until the peer acknowledges it, the receiving window puts arrivals
// back in order and hands them to the tunnel's output queue for the local
// socket. Sequence number n lives in slot n & mask; all numbers wrap at 2^32.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/tcp_socket.h"
#include "protocol/msg_tunnel.h"
#include "protocol/packet.h"
#include "tunnel/tunnel_context.h"

namespace zc::tunnel {

// Longest CLD_MSG_RDP_DATA: header, sequence number, data.
inline constexpr size_t kRdpDataMessageMax = protocol::rdp_data::kData + protocol::kRdpDataMax;
// The transport stores a message in whole blocks: room for one message is
// its length plus at most one block of rounding.
inline constexpr int64_t kTransportBlockSlack = 1500;

class CWindowQueue {
 public:
  struct Slot {
    uint32_t socket = 0;     // sending window: the socket it was first (or last re-) sent on
    uint64_t timestamp = 0;  // when last sent, or stored
    uint32_t length = 0;     // 0: empty
    protocol::Packet message;
  };

  explicit CWindowQueue(uint32_t capacity);
  virtual ~CWindowQueue();
  CWindowQueue(const CWindowQueue&) = delete;
  CWindowQueue& operator=(const CWindowQueue&) = delete;

  uint32_t capacity() const { return capacity_; }
  uint32_t first() const;
  uint32_t end() const;
  // Whether any message is held: unacknowledged (sending) or waiting for an
  // earlier one or for room in the output queue (receiving).
  bool held() const;

 protected:
  // Whether n is held: (n - first) < (end - first), unsigned.
  bool inside(uint32_t n) const { return n - first_ < end_ - first_; }
  Slot& slot(uint32_t n) { return slots_[n & mask_]; }
  void release(Slot& s);

  mutable std::mutex lock_;
  const uint32_t capacity_;
  const uint32_t mask_;
  std::vector<Slot> slots_;
  uint32_t first_ = 0;
  uint32_t end_ = 0;
};

class CSendWindowQueue : public CWindowQueue {
 public:
  static constexpr uint32_t kCapacity = 4096;
  // Unacknowledged messages at most: what the peer's receiving window holds,
  // so nothing the peer would have to drop is ever in flight.
  static constexpr uint32_t kUnackedLimit = 1024;
  // A message unacknowledged this long ends the tunnel; one this old is re-sent
  // when the tunnel's socket changed since it was sent.
  static constexpr uint64_t kDeadUs = 15'000'000;
  static constexpr uint64_t kResendUs = 5'000'000;
  // Messages handed to the transport together while re-sending.
  static constexpr size_t kResendBatch = 32;
  // Retransmission checks this far apart mean the host did not run between
  // them (the pump checks every 10 ms).
  static constexpr uint64_t kPassGapUs = 1'000'000;
  // The peer acknowledged nothing new for this long while messages wait: the
  // oldest may be lost on a carrier that reported it sent (a direct path gone
  // quiet while the path choice moved to the relay without a change).
  static constexpr uint64_t kStuckUs = 5'000'000;

  explicit CSendWindowQueue(uint32_t unacked_limit = kUnackedLimit);

  // Slots that may still be filled before the unacknowledged limit.
  uint32_t free_slots() const;
  // Cuts `len` bytes into messages of at most 2000 data bytes, keeps each and
  // sends it on `socket`; the number of messages.
  size_t send_data(TunnelContext& ctx, int socket, uint64_t rem_id, uint32_t socket_rem,
                   const uint8_t* data, size_t len);
  // Cumulative acknowledgement: every number below n was delivered. False
  // when n - 1 is not held (stale or impossible); n = first is accepted.
  bool on_ack(uint32_t n);
  // False when a message has waited more than 15 s. Re-sends at most one
  // message older than 5 s that was sent on another socket, and restamps
  // every message older than 5 s. Waiting counts only while this host runs:
  // the time since a check more than kPassGapUs ago is left out. When the
  // peer's acknowledgement has stood still for kStuckUs (and it still comes), the oldest message
  // goes out once more; if the next acknowledgement moves past it, it was
  // missing there, and the rest of the window is re-sent after it.
  bool check_retransmit(TunnelContext& ctx, int socket, uint64_t now);
  // Sends every held message again on `socket`, in order, as far as the
  // transport has room; continue_resend goes on from there.
  void resend_all(TunnelContext& ctx, int socket);
  void continue_resend(TunnelContext& ctx, int socket);
  bool resend_pending() const;

 private:
  void send_one(TunnelContext& ctx, int socket, uint32_t n, uint64_t now);

  const uint32_t unacked_limit_;
  uint64_t last_check_ = 0;    // µs, 0: none yet
  uint64_t progress_at_ = 0;   // µs: when `first` last moved, or the window filled from empty
  bool progressed_ = false;    // `first` moved since the last check
  bool standing_ack_ = false;  // the peer acknowledged `first` again since the last probe
  bool probing_ = false;       // the oldest message went out again because nothing moved
  int probe_socket_ = -1;
  bool resending_ = false;
  uint32_t resend_next_ = 0;
  int resend_socket_ = -1;
};

class CRecvWindowQueue : public CWindowQueue {
 public:
  static constexpr uint32_t kCapacity = 1024;
  // In-order messages waiting for the local socket at most; beyond it arrivals
  // stay in the window unacknowledged, which holds the sender back.
  static constexpr size_t kOutputLimit = 256;
  static constexpr uint32_t kAckEvery = 32;
  static constexpr uint64_t kAckIntervalUs = 1'000'000;
  // Bytes handed to the local socket in one write at most.
  static constexpr size_t kWriteBatchBytes = 64 * 1024;

  enum class Take { kDelivered, kStored, kDropped };

  explicit CRecvWindowQueue(uint64_t now);

  // Takes an arrived data message (ownership); kDropped leaves it released.
  Take take(protocol::Packet message, uint32_t seq, uint64_t now);

  enum class Write { kDone, kBlocked, kError };
  // Writes queued data to the local socket until it would block or the queue
  // is empty, moving held messages into the queue as room frees.
  Write write_local(platform::TcpSocket s);
  bool has_output() const;
  size_t output_messages() const;

  // The acknowledgement to send now (empty when none is due and not forced).
  protocol::Packet make_ack(uint32_t socket_rem, uint64_t rem_id, bool force, uint64_t now);
  // make_ack, sent on `socket`.
  void send_ack(TunnelContext& ctx, int socket, uint32_t socket_rem, uint64_t rem_id, bool force);

 private:
  bool output_full() const { return output_.size() >= kOutputLimit; }
  void deliver(protocol::Packet message);
  void flush();

  std::deque<protocol::Packet> output_;
  size_t output_offset_ = 0;  // bytes of output_.front()'s data already written
  uint32_t delivered_since_ack_ = 0;
  uint64_t last_ack_time_;
};

}  // namespace zc::tunnel
