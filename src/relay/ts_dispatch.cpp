#include "relay/ts_dispatch.h"

#include <cstring>

#include "log/debug_log.h"
#include "protocol/msg_ts.h"
#include "protocol/msg_types.h"
#include "protocol/wire.h"

namespace zc::relay {

using namespace zc::protocol;

namespace {

// The two wide fields have the exact types that the %llx and %lu log formats require.
struct Head {
  uint16_t type;
  unsigned long long mid;
  unsigned long seq;
};

Head head_of(MsgBytes m) {
  MsgReader r(m.data(), m.size());
  return {r.u16(6), static_cast<unsigned long long>(r.u64(12)),
          static_cast<unsigned long>(r.u32(20))};
}

void log_recv(const Head& h, bool with_seq) {
  if (with_seq) {
    debug_log("<<==== Recv from TS  %2d, %s mid=0x%llx seq_no=%lu \n", h.type, msg_name(h.type),
              h.mid, h.seq);
  } else {
    debug_log("<<==== Recv from TS  %2d, %s mid=0x%llx \n", h.type, msg_name(h.type), h.mid);
  }
}

// Puts a reply into the receive buffer; one that cannot go back whole is dropped.
bool take_reply(const Packet& reply, std::span<uint8_t> buffer, bool with_seq) {
  // An empty Packet means the entry has no answer.
  if (!reply) return false;
  // The reply must fit both the receive buffer and the relay's message limit. This is tested
  // before the copy, so a refused reply leaves the buffer as it was.
  if (reply.size() > buffer.size() || reply.size() > kTsMaxMessage) {
    debug_log("on_ts_message: reply of %zu bytes does not fit the relay\n", reply.size());
    return false;
  }
  std::memcpy(buffer.data(), reply.data(), reply.size());
  const Head h = head_of(reply.bytes());
  if (with_seq) {
    debug_log("====>> handle_Send to TS  %2d, %s mid=0x%llx seq_no=%lu \n", h.type,
              msg_name(h.type), h.mid, h.seq);
  } else {
    debug_log("====>> handle_Send to TS  %2d, %s mid=0x%llx \n", h.type, msg_name(h.type), h.mid);
  }
  return true;
}

}  // namespace

bool on_ts_message(TsTunnelEntries& tunnel, std::span<uint8_t> buffer, size_t length,
                   uint64_t from) {
  if (length > buffer.size()) return false;
  const MsgBytes msg(buffer.data(), length);
  const Head h = head_of(msg);
  switch (h.type) {
    case CLD_MSG_RDP_DATA: {
      log_recv(h, true);
      Packet copy = Packet::allocate(length);
      if (!copy) return false;
      std::memcpy(copy.data(), msg.data(), length);
      return take_reply(tunnel.handle_rdp_data(std::move(copy), from), buffer, true);
    }
    case CLD_MSG_RDP_DATA_ACK:
      log_recv(h, true);
      tunnel.recv_rdp_ack(msg, from);
      return false;
    case CLD_MSG_RDP_CONN_REQU:
      log_recv(h, false);
      return take_reply(tunnel.handle_rdp_conn_requ(msg, from), buffer, false);
    case CLD_MSG_RDP_CONN_RESP:
      log_recv(h, false);
      tunnel.handle_rdp_conn_resp(msg, from);
      return false;
    case CLD_MSG_RDP_DISCONN_REQU:
      log_recv(h, false);
      return take_reply(tunnel.handle_rdp_disconn_requ(msg, from), buffer, false);
    case CLD_MSG_RDP_DISCONN_RESP:
      log_recv(h, false);
      tunnel.handle_rdp_disconn_resp(msg, from);
      return false;
    case CLD_MSG_ERROR_RESP:
      tunnel.on_error_resp(msg);
      return false;
    default:
      debug_log("<<==== Recv from TS  %2d, %s mid=0x%llx not handled \n", h.type, msg_name(h.type),
                h.mid);
      return false;
  }
}

}  // namespace zc::relay
