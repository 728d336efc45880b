#include <algorithm>

#include "log/debug_log.h"
#include "protocol/msg_tunnel.h"
#include "protocol/msg_types.h"
#include "tunnel/connection_list.h"

namespace zc::tunnel {

using protocol::Packet;

namespace {
unsigned long long llx(uint64_t v) { return static_cast<unsigned long long>(v); }
}  // namespace

// Bound to 127.0.0.1, not the wildcard address: the tunnel leads into a
// remote desktop server, and only this machine's desktop client may enter it.
uint16_t CRdpConnectionList::create_listener(uint64_t rem_id) {
  std::lock_guard<std::mutex> g(m_listeners_lock);
  for (const RdpListener& l : m_listeners) {
    // Lookup and insertion share one hold of the lock, so two callers asking for the same machine
    // get one port, not two listeners.
    if (l.rem_id == rem_id) return l.port;
  }
  uint16_t port = 0;
  const platform::TcpSocket s = platform::tcp_listen(kListenAddress, kListenBacklog, &port);
  if (s == platform::kNoTcpSocket) return 0;
  m_listeners.push_back({rem_id, port, s});
  debug_log("[New Rdp Listener] rem_id:0x%llx  Port: %d \n", llx(rem_id), port);
  // A poll already waiting was built without this socket; waking it lets the next pass include the
  // listener.
  wake_listener();
  return port;
}

// A listener in the listener loop's poll set would otherwise keep accepting
// until that poll returns.
void CRdpConnectionList::close_all_listeners() {
  std::lock_guard<std::mutex> g(m_listeners_lock);
  for (const RdpListener& l : m_listeners) platform::tcp_close_listener(l.socket);
  m_listeners.clear();
  wake_listener();
}

void CRdpConnectionList::accept_ready(const std::vector<platform::PollEntry>& ready) {
  std::lock_guard<std::mutex> g(m_listeners_lock);
  for (const platform::PollEntry& e : ready) {
    if (!e.readable) continue;
    // The table may have changed since the poll set was built.
    const RdpListener* l = nullptr;
    for (const RdpListener& x : m_listeners) {
      if (x.socket == e.socket) l = &x;
    }
    if (!l) continue;
    const platform::TcpSocket s = platform::tcp_accept(l->socket);
    if (s == platform::kNoTcpSocket) continue;
    const uint32_t usock = m_ctx.socket_of(l->rem_id);
    // Without a direct socket the request must go through the cloud socket, which needs status 5
    // or more: at status 4 the client is closed at once, while a direct socket serves at any
    // status.
    if (usock == 0 && m_ctx.status() < 5) {
      platform::tcp_close(s);
      continue;
    }
    // Recorded before the request leaves, so a quick answer finds its connection. The 0 marks the
    // peer's id as still unknown.
    add_connection(l->rem_id, static_cast<uint32_t>(s), 0, usock);
    send_conn_request(l->rem_id, static_cast<uint32_t>(s),
                      usock != 0 ? static_cast<int>(usock) : m_ctx.cloud_socket());
  }
}

// The server answers with a copy of this message plus its result, so client_socket is what leads
// the answer back to the waiting connection.
void CRdpConnectionList::send_conn_request(uint64_t rem_id, uint32_t socket_lcl, int socket) {
  const protocol::MsgIds ids = m_ctx.ids();
  protocol::RdpConn conn;
  conn.requester = ids.machine_id;
  conn.target = rem_id;
  conn.client_socket = socket_lcl;
  const Packet requ = protocol::build_rdp_conn(protocol::CLD_MSG_RDP_CONN_REQU, ids, conn);
  if (requ) m_ctx.send_packet(socket, requ.bytes());
}

// A request handed to a direct socket that went quiet before it arrived is
// never answered, and nothing else would send it again. The peer answers a
// repeated request with the tunnel it already made.
void CRdpConnectionList::repeat_conn_request(const ConnPtr& c, uint64_t now) {
  const uint64_t last = c->last_active;  // once: the receiving thread may move it
  if (m_client_type == 0 || (now > last && now - last > kIdleUs) ||
      now - c->request_sent < kRequestResendUs)
    return;
  const int socket = transport_for(*c);
  // A send that had to wait for room would hold the table lock; a later pass asks.
  if (socket < 0 ||
      m_ctx.send_room(socket) < int64_t(protocol::rdp_conn::kSize) + kTransportBlockSlack)
    return;
  c->request_sent = now;
  debug_log("rdp conn request unanswered, sent again: rem_id=0x%llx socket_lcl=%u\n",
            llx(c->rem_id), c->socket_lcl);
  send_conn_request(c->rem_id, c->socket_lcl, socket);
}

bool CRdpConnectionList::reserve_desktop(uint64_t rem_id) {
  std::lock_guard<std::mutex> g(m_connections_lock);
  size_t mine = 0;
  for (const ConnPtr& c : m_connections)
    if (c->rem_id == rem_id) ++mine;
  auto it = std::find_if(m_desktop_pending.begin(), m_desktop_pending.end(),
                         [&](const auto& p) { return p.first == rem_id; });
  if (it != m_desktop_pending.end()) mine += it->second;
  const size_t total = m_connections.size() + m_desktop_pending_total;
  if (mine >= kMaxDesktopPerMachine || total >= kMaxDesktopConnections) {
    uint32_t suppressed = 0;
    if (m_desktop_cap_log.due(m_ctx.now_us(), &suppressed))
      debug_log(
          "desktop connection for machine(0x%llx) refused: %zu of its own, %zu in all (%u "
          "more not logged)\n",
          llx(rem_id), mine, total, suppressed);
    return false;
  }
  if (it == m_desktop_pending.end())
    m_desktop_pending.emplace_back(rem_id, 1);
  else
    ++it->second;
  ++m_desktop_pending_total;
  return true;
}

void CRdpConnectionList::release_desktop_locked(uint64_t rem_id) {
  auto it = std::find_if(m_desktop_pending.begin(), m_desktop_pending.end(),
                         [&](const auto& p) { return p.first == rem_id; });
  if (it == m_desktop_pending.end()) return;
  if (--it->second == 0) m_desktop_pending.erase(it);
  --m_desktop_pending_total;
}

uint32_t CRdpConnectionList::connect_desktop_server(uint64_t rem_id, uint32_t client_socket) {
  const int64_t existing = tunnel_for_request(rem_id, client_socket);
  if (existing >= 0) return static_cast<uint32_t>(existing);
  if (!reserve_desktop(rem_id)) return 0;
  const uint16_t port = rdp_port();
  const platform::TcpSocket s =
      platform::tcp_connect(kDesktopServerAddress, port, kConnectTimeoutMs);
  if (s == platform::kNoTcpSocket) {
    std::lock_guard<std::mutex> g(m_connections_lock);
    release_desktop_locked(rem_id);
    debug_log("can't connect rdp server(port:%u)", port);
    return 0;
  }
  const uint32_t usock = m_ctx.socket_of(rem_id);
  {
    // Pending becomes open under one hold of the lock, so no other request
    // sees the connection counted twice or not at all.
    std::lock_guard<std::mutex> g(m_connections_lock);
    release_desktop_locked(rem_id);
    add_connection_locked(rem_id, static_cast<uint32_t>(s), client_socket, usock);
  }
  return static_cast<uint32_t>(s);
}

// Ties a message to the machine it claims to come from. With cloud socket 7 and direct socket 9
// for that machine, 7 and 9 pass and 12 fails; usock admits one more socket of the caller's
// choice.
bool CRdpConnectionList::from_machine(int socket, uint64_t machine, uint32_t usock) {
  if (socket < 0) return false;
  if (socket == m_ctx.cloud_socket()) return true;
  const auto s = static_cast<uint32_t>(socket);
  return s == usock || s == m_ctx.socket_of(machine);
}

// The receiver's own handle goes first. For a tunnel with 40 here and 70 there, the message
// carries 70, 40, and the peer looks up 70 as its local socket.
void CRdpConnectionList::send_disconnect(int socket, uint64_t rem_id, uint32_t socket_rem,
                                         uint32_t socket_lcl) {
  Packet m = protocol::build_rdp_disconn(protocol::CLD_MSG_RDP_DISCONN_REQU, m_ctx.ids(),
                                         {rem_id, socket_rem, socket_lcl});
  if (m) m_ctx.send_packet(socket, m.bytes());
}

void CRdpConnectionList::on_rdp_conn_requ(int socket, const Packet& message) {
  auto requ = protocol::parse_rdp_conn(message.bytes());
  const protocol::MsgIds ids = m_ctx.ids();
  if (!requ || m_client_type != 0 || requ->target != ids.machine_id) return;
  // On the cloud socket the header names the sender (the cloud checks it); on
  // a direct socket the socket is the requester's own.
  const bool on_cloud = socket >= 0 && socket == m_ctx.cloud_socket();
  if ((on_cloud && requ->requester != message.header().machine_id) ||
      !from_machine(socket, requ->requester)) {
    m_refusals.log(Refused::kConnRequ, on_cloud ? message.header().machine_id : 0,
                   requ->client_socket, m_ctx.now_us());
    return;
  }
  protocol::RdpConn resp = *requ;
  resp.result = stopping() ? 0 : connect_desktop_server(requ->requester, requ->client_socket);
  m_ctx.set_path_nat(requ->requester);
  Packet m = protocol::build_rdp_conn(protocol::CLD_MSG_RDP_CONN_RESP, ids, resp);
  if (m) m_ctx.send_packet(socket, m.bytes());
}

void CRdpConnectionList::on_rdp_conn_resp(int socket, const Packet& message) {
  const auto resp = protocol::parse_rdp_conn(message.bytes());
  if (!resp || stopping() || resp->requester != m_ctx.ids().machine_id) return;
  const bool on_cloud = socket >= 0 && socket == m_ctx.cloud_socket();
  if ((on_cloud && resp->target != message.header().machine_id) ||
      !from_machine(socket, resp->target)) {
    m_refusals.log(Refused::kConnResp, on_cloud ? message.header().machine_id : 0,
                   resp->client_socket, m_ctx.now_us());
    return;
  }
  debug_log("on_rdp_conn_resp serverid=0x%llx clientsocket=%u serversocket=%u", llx(resp->target),
            resp->client_socket, resp->result);
  complete_connection(resp->target, resp->client_socket, resp->result);
  m_ctx.set_path_nat(resp->target);
}

// The peer sends it once everything it sent was acknowledged, so what this
// side holds is the rest of the stream: it still goes to the local socket.
void CRdpConnectionList::on_peer_disconnect(uint64_t requester, uint32_t first, uint32_t second) {
  if (first != 0) {
    remove_pair(requester, first, second, End::kByPeer);
  } else if (second != 0) {
    remove_by_remote(requester, second, End::kByPeer);
  } else {
    remove_machine(requester, End::kByPeer);
  }
}

void CRdpConnectionList::on_rdp_disconn_requ(int socket, const Packet& message) {
  const auto requ = protocol::parse_rdp_disconn(message.bytes());
  if (!requ) return;
  const uint64_t requester = message.header().machine_id;
  if (!from_machine(socket, requester)) {
    m_refusals.log(Refused::kDisconn, 0, requ->first, m_ctx.now_us());
    return;
  }
  if (!stopping()) on_peer_disconnect(requester, requ->first, requ->second);
  Packet m = protocol::build_rdp_disconn(protocol::CLD_MSG_RDP_DISCONN_RESP, m_ctx.ids(),
                                         {requester, requ->second, requ->first});
  if (m) m_ctx.send_packet(socket, m.bytes());
}

}  // namespace zc::tunnel
