#include "log/debug_log.h"
#include "protocol/msg_tunnel.h"
#include "tunnel/connection_list.h"

namespace zc::tunnel {

using protocol::Packet;
using Lock = std::lock_guard<std::recursive_mutex>;

namespace {
unsigned long long llx(uint64_t v) { return static_cast<unsigned long long>(v); }
}  // namespace

// Delivery or storage of one data message; the caller logs drops. A relayed
// message's acknowledgement goes back to the caller instead of a socket.
void CRdpConnectionList::take_data(const ConnPtr& c, int socket, Packet message, Path from,
                                   Packet* relay_ack) {
  const uint32_t seq =
      protocol::MsgReader(message.data(), message.size()).u32(protocol::rdp_data::kSeq);
  const uint64_t now = m_ctx.now_us();
  c->last_active = now;
  c->active = 1;
  const bool had_output = c->recv_window.has_output();
  // A tunnel over on the wire takes nothing more (only a copy re-sent on a
  // path change can still come).
  const auto took = c->ending == RdpConnection::Ending::kDraining
                        ? CRecvWindowQueue::Take::kDropped
                        : c->recv_window.take(std::move(message), seq, now);
  if (took == CRecvWindowQueue::Take::kDropped) {
    if (from == Path::kNat) {
      debug_log("CRdpConnectionList::recv_rdp_data  drop data sock=%u index=%u", c->socket_lcl,
                seq);
    } else {
      debug_log("CRdpConnectionList::handle_rdp_data rem_id=0x%llx", llx(c->rem_id));
    }
    return;
  }
  // The listener thread writes the local socket; it has to watch it now.
  if (!had_output && c->recv_window.has_output()) wake_listener();
  const uint64_t rem_id = c->rem_id;
  if (from == Path::kNat) {
    c->recv_window.send_ack(m_ctx, socket, c->socket_rem, rem_id, false);
    debug_log("CRdpConnectionList::recv_rdp_data  rem_id=0x%llx   from: NAT", llx(rem_id));
    m_ctx.set_path_nat(rem_id);
  } else {
    debug_log("CRdpConnectionList::handle_rdp_data  rem_id=0x%llx   from: TS", llx(rem_id));
    *relay_ack = c->recv_window.make_ack(c->socket_rem, rem_id, false, m_ctx.now_us());
    m_ctx.set_path_ts(rem_id);
  }
}

void CRdpConnectionList::recv_rdp_data(int socket, Packet message) {
  if (stopping()) return;
  const auto d = protocol::parse_rdp_data(message.bytes());
  if (!d) return;
  Lock g(m_connections_lock);
  ConnPtr c = find_by_local(d->tunnel);
  if (!c) {
    debug_log("CRdpConnectionList::recv_rdp_data  drop data sock=%u index=%u", d->tunnel, d->seq);
    return;
  }
  if (!from_machine(socket, c->rem_id, c->usock)) {
    m_refusals.log(Refused::kData, 0, d->tunnel, m_ctx.now_us());
    return;
  }
  take_data(c, socket, std::move(message), Path::kNat, nullptr);
}

Packet CRdpConnectionList::handle_rdp_data(Packet message, uint64_t from) {
  Packet ack;
  if (stopping()) return ack;
  const auto d = protocol::parse_rdp_data(message.bytes());
  if (!d) return ack;
  Lock g(m_connections_lock);
  ConnPtr c = find_by_local(d->tunnel);
  if (!c) {
    debug_log("CRdpConnectionList::handle_rdp_data rem_id=0x%llx", 0ull);
    return ack;
  }
  // The relay key names its owner; any other machine of the account may hold a key to us.
  if (c->rem_id != from) {
    m_refusals.log(Refused::kData, from, d->tunnel, m_ctx.now_us());
    return ack;
  }
  take_data(c, -1, std::move(message), Path::kTs, &ack);
  return ack;
}

void CRdpConnectionList::recv_rdp_ack(uint32_t tunnel, uint32_t next, Path from) {
  if (stopping()) return;
  Lock g(m_connections_lock);
  ConnPtr c = find_by_local(tunnel);
  if (!c || c->ending == RdpConnection::Ending::kDraining) return;
  const bool accepted = c->send_window.on_ack(next);
  c->last_active = m_ctx.now_us();
  c->active = 1;
  if (!accepted) return;
  if (c->ending == RdpConnection::Ending::kFinishing && !c->send_window.held()) {
    // Everything sent arrived: now the peer may hear of the end.
    const int socket = transport_for(*c);
    if (socket >= 0) end_connection(c, socket);
    if (c->removed) return;
  }
  if (c->paused && c->send_window.free_slots() >= kReadMessages) wake_listener();
  const uint64_t rem_id = c->rem_id;
  debug_log("CRdpConnectionList::recv_rdp_ack rem_id=0x%llx   from: %s", llx(rem_id),
            from == Path::kNat ? "NAT" : "TS");
  if (from == Path::kNat) {
    m_ctx.set_path_nat(rem_id);
  } else {
    m_ctx.set_path_ts(rem_id);
  }
}

void CRdpConnectionList::on_rdp_data_ack(int socket, const Packet& message) {
  const auto a = protocol::parse_rdp_data_ack(message.bytes());
  if (!a || a->machine != m_ctx.ids().machine_id || stopping()) return;
  {
    std::lock_guard<std::recursive_mutex> g(m_connections_lock);
    ConnPtr c = find_by_local(a->tunnel);
    if (!c) return;
    if (!from_machine(socket, c->rem_id, c->usock)) {
      m_refusals.log(Refused::kAck, 0, a->tunnel, m_ctx.now_us());
      return;
    }
  }
  recv_rdp_ack(a->tunnel, a->next, Path::kNat);
}

}  // namespace zc::tunnel
