#include "log/debug_log.h"
#include "platform/clock.h"
#include "protocol/frame.h"
#include "protocol/msg_tunnel.h"
#include "protocol/msg_types.h"

namespace zc::protocol {
namespace {

bool is_data_type(uint16_t type) {
  return type == CLD_MSG_RDP_DATA || type == CLD_MSG_RDP_DATA_ACK;
}
// Goes by number alone, so a new type placed above this one counts as tunnel traffic.
bool is_tunnel_type(uint16_t type) { return type >= CLD_MSG_RDP_DISCONN_RESP; }

unsigned long lu(uint64_t v) { return static_cast<uint32_t>(v); }

}  // namespace

// 0 doubles as "no machine", and try_relay never relays such a message.
uint64_t relay_key(MsgBytes message) { return tunnel_machine(message).value_or(0); }

bool Framer::try_relay(int socket, MsgBytes message) {
  // Loaded once, so the null check and the calls below use the same pointer even if set_relay
  // swaps it meanwhile.
  RelayPath* relay = relay_.load(std::memory_order_acquire);
  const uint64_t key = relay_key(message);
  if (key == 0 || !relay || !relay->peer_ready(key)) return false;

  // On the cloud socket a ready peer is enough; a direct socket also needs use_trans_path to
  // agree.
  const bool cloud = is_cloud(socket);
  if (!cloud) {
    debug_log("send_packet ==== 1 \n");
    if (!relay->use_trans_path(key)) return false;
    debug_log("send_packet ==== 2 \n");
  }
  if (!relay->relay_send(message, key)) return false;

  MsgReader r(message.data(), message.size());
  const uint16_t type = r.u16(6);
  if (is_tunnel_type(type)) {
    const auto mid = static_cast<unsigned long long>(r.u64(12));
    if (cloud) {
      debug_log("====>> 1.Send to TS  %2d, %s mid=0x%llx seq_no=%lu \n", type, msg_name(type), mid,
                lu(r.u32(20)));
    } else {
      debug_log("====>> 2.Send to TS  %2d, %s mid=0x%llx seq_no=%lu \n", type, msg_name(type), mid,
                lu(r.u32(20)));
    }
  }
  return true;
}

// Puts every byte of the message on the socket. The transport takes what fits
// in its send buffer; the rest waits for room while the socket stays connected,
// because a message cut short would break the framing of all that follows.
int Framer::send_whole(int socket, MsgBytes message, bool* cut) {
  std::lock_guard<std::mutex> hold(send_lock(socket));
  size_t sent = 0;
  uint64_t last_progress = platform::now_us();
  while (sent < message.size()) {
    const int n =
        stream_.send(socket, message.data() + sent, static_cast<int>(message.size() - sent));
    if (n < 0) break;
    if (n > 0) {
      sent += static_cast<size_t>(n);
      last_progress = platform::now_us();
      continue;
    }
    if (stream_.state(socket) != kSocketConnected) break;
    if (platform::now_us() - last_progress > kSendStallLimitUs) break;
    stream_.wait_io(socket, kFramePollMs);
  }
  *cut = sent > 0 && sent < message.size();
  return sent > 0 ? static_cast<int>(sent) : -1;
}

SendResult Framer::send_packet(int socket, MsgBytes message) {
  MsgReader r(message.data(), message.size());
  const MsgHeader h = read_header(r);
  SendResult result;
  // The header's length is what goes out; one that does not fit its block is never sent.
  if (h.length < kMsgHeaderSize || h.length > message.size()) {
    debug_log("send_packet error: length %u does not fit the block of %zu bytes \n", h.length,
              message.size());
    return result;
  }
  message = message.first(h.length);

  if (try_relay(socket, message)) {
    result.value = static_cast<int>(h.length);
    result.status = SendStatus::kRelayed;
    return result;
  }

  bool cut = false;
  result.value = send_whole(socket, message, &cut);
  // The cut is tested first because a cut send also has a positive value.
  result.status = cut                ? SendStatus::kCut
                  : result.value > 0 ? SendStatus::kSent
                                     : SendStatus::kFailed;

  const bool cloud = is_cloud(socket);
  const char* name = msg_name(h.type);
  const unsigned long len = lu(h.length);
  // Keeps the low 32 bits, so a failed send's -1 is logged as 4294967295.
  const unsigned long sended = lu(static_cast<uint64_t>(static_cast<int64_t>(result.value)));
  if (is_data_type(h.type)) {
    const unsigned long no = lu(r.u32(20));
    if (cloud) {
      debug_log("==>cloudsock  %2d, %s no=%lu ==>%lu  sended=%lu\n", h.type, name, no, len, sended);
    } else {
      debug_log("==>0x%08x %2d, %s no=%lu ==>%lu  sended=%lu\n", static_cast<unsigned>(socket),
                h.type, name, no, len, sended);
    }
  } else if (cloud) {
    debug_log("==>cloudsock  %2d, %s  len=%lu  sended=%lu\n", h.type, name, len, sended);
  } else {
    debug_log("==>0x%08x %2d, %s  len=%lu  sended=%lu\n", static_cast<unsigned>(socket), h.type,
              name, len, sended);
  }
  return result;
}

}  // namespace zc::protocol
