// Framing of the cloud and tunnel message stream: recv_packet reads one whole
// message from a transport socket, send_packet puts one whole message on a
// socket or hands it to the relay.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "protocol/frame_stream.h"
#include "protocol/packet.h"

namespace zc::protocol {

// What the framing needs from the session.
class FrameSession {
 public:
  virtual ~FrameSession() = default;
  // The current cloud socket (-1 when there is none); it names the log lines.
  virtual int cloud_socket() const = 0;
  // A whole message arrived on `socket`: the cloud receive time or the
  // receive time of the machine owning the socket is refreshed.
  virtual void on_received(int socket) = 0;
};

// The relay branch of send_packet: the transfer-server client and the path choice.
class RelayPath {
 public:
  virtual ~RelayPath() = default;
  // A transfer-server client exists, is connected and holds a ready peer entry for `machine`.
  virtual bool peer_ready(uint64_t machine) = 0;
  // Queues a copy of the message for `machine`; false when the client refuses it.
  virtual bool relay_send(MsgBytes message, uint64_t machine) = 0;
  // Whether a tunnel message for `machine`, given for a direct socket, goes through the relay now.
  virtual bool use_trans_path(uint64_t machine) = 0;
};

enum class RecvStatus {
  kMessage,      // `packet` holds one whole message
  kNothing,      // no whole header readable yet; nothing consumed
  kDropped,      // an error consumed bytes or a message; the stream is still framed
  kCloseSocket,  // the stream can no longer be framed: close the socket
};

enum class RecvFault {
  kNone,
  kSocket,     // the socket reported an error (nothing consumed)
  kHeader,     // the header read came back short
  kFlag,       // the flag was not cld_msg_header_flag; the 20 bytes are gone
  kLength,     // the length was below 20 or above kMaxMessageSize
  kNoMemory,   // the block could not be allocated
  kBodyError,  // the transport failed while the body was read
  kTimeout,    // the body stalled for more than kRecvStallLimitUs; what came is kept
};

struct RecvResult {
  RecvStatus status = RecvStatus::kNothing;
  RecvFault fault = RecvFault::kNone;
  Packet packet;
};

enum class SendStatus {
  kSent,     // the transport accepted the whole message
  kRelayed,  // the transfer-server client queued it
  kFailed,   // nothing was accepted; the socket's stream is intact
  kCut,      // part of the message went out: the stream is broken, close the socket
};

struct SendResult {
  // As the session reports it: the bytes accepted, the message length when the
  // relay took it, or -1 when the transport accepted nothing.
  int value = -1;
  SendStatus status = SendStatus::kFailed;
};

// A body that makes no progress for longer than this is abandoned.
inline constexpr uint64_t kRecvStallLimitUs = 1'000'000;
// A send waits for room in the transport at most this long without progress.
inline constexpr uint64_t kSendStallLimitUs = 2'000'000;
// Poll step of both waits.
inline constexpr uint32_t kFramePollMs = 1;

class Framer {
 public:
  explicit Framer(FrameStream& stream, FrameSession* session = nullptr, RelayPath* relay = nullptr);

  // The relay joins when the transfer-server client exists; nullptr removes it.
  void set_relay(RelayPath* relay) { relay_.store(relay, std::memory_order_release); }

  // Reads one message; only the receive thread calls it.
  RecvResult recv_packet(int socket);
  // Sends one whole message (any thread); the caller keeps the message.
  SendResult send_packet(int socket, MsgBytes message);
  SendResult send_packet(int socket, const Packet& message) {
    return send_packet(socket, message.bytes());
  }
  // Held while one message (or one run of messages) goes onto a socket: the
  // transport may take it in parts, and another thread's bytes between two
  // parts would break the framing for everything after them.
  std::mutex& send_lock(int socket) {
    return send_locks_[static_cast<unsigned>(socket) % send_locks_.size()];
  }

 private:
  bool is_cloud(int socket) const { return session_ && session_->cloud_socket() == socket; }
  bool try_relay(int socket, MsgBytes message);
  int send_whole(int socket, MsgBytes message, bool* cut);

  // A message whose body stalled: the next recv_packet on its socket goes on
  // with it, so a path that goes quiet mid-message keeps its stream framed.
  struct Partial {
    int socket = -1;
    Packet packet;
    size_t have = 0;
  };
  static constexpr size_t kMaxPartials = 256;
  RecvResult read_head(int socket, MsgHeader& h, Packet& packet);
  void keep_partial(int socket, Packet packet, size_t have);

  FrameStream& stream_;
  FrameSession* session_;
  std::atomic<RelayPath*> relay_;
  // Socket ids are handed out in sequence, so live sockets rarely share one.
  std::array<std::mutex, 64> send_locks_;
  std::vector<Partial> partials_;  // the receive thread's only
};

// The machine a tunnel message concerns (its key on the relay), 0 for other types.
uint64_t relay_key(MsgBytes message);

}  // namespace zc::protocol
