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

Packet CRdpConnectionList::handle_rdp_conn_requ(protocol::MsgBytes message) {
  const auto requ = protocol::parse_rdp_conn(message);
  if (!requ) return {};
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

void CRdpConnectionList::handle_rdp_conn_resp(protocol::MsgBytes message) {
  const auto resp = protocol::parse_rdp_conn(message);
  if (!resp || stopping() || resp->requester != m_ctx.ids().machine_id) return;
  debug_log("handle_rdp_conn_resp serverid=0x%llx clientsocket=%u serversocket=%u",
            llx(resp->target), resp->client_socket, resp->result);
  complete_connection(resp->target, resp->client_socket, resp->result);
  m_ctx.set_path_ts(resp->target);
}

Packet CRdpConnectionList::handle_rdp_disconn_requ(protocol::MsgBytes message) {
  const auto requ = protocol::parse_rdp_disconn(message);
  if (!requ) return {};
  // The relay put the sending peer's machine id into the header.
  const uint64_t requester = protocol::MsgReader(message.data(), message.size()).u64(12);
  if (!stopping()) {
    if (requ->first != 0) {
      remove_pair(requester, requ->first, requ->second);
    } else if (requ->second != 0) {
      remove_by_remote(requester, requ->second);
    } else {
      remove_machine(requester);
    }
  }
  return protocol::build_rdp_disconn(protocol::CLD_MSG_RDP_DISCONN_RESP, m_ctx.ids(),
                                     {requester, requ->second, requ->first});
}

void CRdpConnectionList::recv_relayed_ack(protocol::MsgBytes message) {
  const auto a = protocol::parse_rdp_data_ack(message);
  if (!a || a->machine != m_ctx.ids().machine_id) return;
  mark_relayed(a->tunnel);
  recv_rdp_ack(a->tunnel, a->next, Path::kTs);
}

// The client chose the relay: the server answers there from now on, even when
// the message repeats one it had (the client re-sends on a path change, and
// the server's own data may be stuck on a direct path gone quiet).
void CRdpConnectionList::mark_relayed(uint32_t tunnel) {
  if (m_client_type != 0 || stopping()) return;
  uint64_t rem_id = 0;
  {
    std::lock_guard<std::mutex> g(m_connections_lock);
    const ConnPtr c = find_by_local(tunnel);
    if (!c || c->removed) return;
    rem_id = c->rem_id;
  }
  m_ctx.set_path_ts(rem_id);
}

}  // namespace zc::tunnel
