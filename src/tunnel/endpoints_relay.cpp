// The set-up handlers for tunnel messages that came through the transfer
// server: each answer goes back through it, so it is returned, not sent.
#include "log/debug_log.h"
#include "protocol/msg_tunnel.h"
#include "protocol/msg_types.h"
#include "tunnel/connection_list.h"

namespace zc::tunnel {

using protocol::Packet;

namespace {
unsigned long long llx(uint64_t v) { return static_cast<unsigned long long>(v); }
}  // namespace

Packet CRdpConnectionList::handle_rdp_conn_requ(protocol::MsgBytes message, uint64_t from) {
  const auto requ = protocol::parse_rdp_conn(message);
  if (!requ) return {};
  // A tunnel opened here belongs to its requester: only the key's owner may be it.
  if (requ->requester != from) {
    m_refusals.log(Refused::kConnRequ, from, requ->client_socket, m_ctx.now_us());
    return {};
  }
  protocol::RdpConn resp = *requ;
  // Only a server-side machine lets a peer into its desktop server; a client
  // side answers with the failure result.
  const bool serve = m_client_type == 0 && !stopping();
  resp.result = serve ? connect_desktop_server(requ->requester, requ->client_socket) : 0;
  m_ctx.set_path_ts(requ->requester);
  protocol::MsgIds ids = m_ctx.ids();
  ids.machine_id = requ->requester;
  return protocol::build_rdp_conn(protocol::CLD_MSG_RDP_CONN_RESP, ids, resp);
}

void CRdpConnectionList::handle_rdp_conn_resp(protocol::MsgBytes message, uint64_t from) {
  const auto resp = protocol::parse_rdp_conn(message);
  if (!resp || stopping() || resp->requester != m_ctx.ids().machine_id) return;
  if (resp->target != from) {
    m_refusals.log(Refused::kConnResp, from, resp->client_socket, m_ctx.now_us());
    return;
  }
  debug_log("handle_rdp_conn_resp serverid=0x%llx clientsocket=%u serversocket=%u",
            llx(resp->target), resp->client_socket, resp->result);
  complete_connection(resp->target, resp->client_socket, resp->result);
  m_ctx.set_path_ts(resp->target);
}

Packet CRdpConnectionList::handle_rdp_disconn_requ(protocol::MsgBytes message, uint64_t from) {
  const auto requ = protocol::parse_rdp_disconn(message);
  if (!requ) return {};
  // The key's owner, never what the message claims: the removals touch only
  // its tunnels.
  const uint64_t requester = from;
  if (!stopping()) on_peer_disconnect(requester, requ->first, requ->second);
  return protocol::build_rdp_disconn(protocol::CLD_MSG_RDP_DISCONN_RESP, m_ctx.ids(),
                                     {requester, requ->second, requ->first});
}

void CRdpConnectionList::recv_relayed_ack(protocol::MsgBytes message, uint64_t from) {
  const auto a = protocol::parse_rdp_data_ack(message);
  if (!a || a->machine != m_ctx.ids().machine_id || stopping()) return;
  {
    std::lock_guard<std::recursive_mutex> g(m_connections_lock);
    const ConnPtr c = find_by_local(a->tunnel);
    if (!c) return;
    if (c->rem_id != from) {
      m_refusals.log(Refused::kAck, from, a->tunnel, m_ctx.now_us());
      return;
    }
  }
  mark_relayed(a->tunnel, from);
  recv_rdp_ack(a->tunnel, a->next, Path::kTs);
}

// The client chose the relay: the server answers there from now on, even when
// the message repeats one it had (the client re-sends on a path change, and
// the server's own data may be stuck on a direct path gone quiet).
void CRdpConnectionList::mark_relayed(uint32_t tunnel, uint64_t from) {
  if (m_client_type != 0 || stopping()) return;
  uint64_t rem_id = 0;
  {
    std::lock_guard<std::recursive_mutex> g(m_connections_lock);
    const ConnPtr c = find_by_local(tunnel);
    if (!c || c->removed || c->rem_id != from) return;
    rem_id = c->rem_id;
  }
  m_ctx.set_path_ts(rem_id);
}

}  // namespace zc::tunnel
