// The session's half of the desktop tunnel: the exports that open local
// ports, the receive loop's tunnel rows, and the direct socket of a machine
// handed to its tunnels.
#include "cloud/cloud_client.h"
#include "log/debug_log.h"
#include "platform/thread.h"
#include "protocol/msg_machines.h"
#include "protocol/msg_tunnel.h"
#include "protocol/msg_types.h"
#include "transport/port_timer.h"

namespace zc::cloud {

namespace {
constexpr int kNotLoggedIn = 2;
constexpr int kOpenAppSteps = 51;
constexpr uint32_t kOpenAppStepMs = 100;
}  // namespace

void CCloudClient::on_peer_synced(uint64_t machine_id, UDTSOCKET sock) {
  if (m_tunnels && sock > 0) m_tunnels->assign_usock(machine_id, static_cast<uint32_t>(sock));
}

// A client asks the cloud for the machine again: the cloud's answer brings a
// fresh record here and tells the server at the same time, so both ends start
// their rendezvous together (a restart on this side alone meets a server that
// still takes its old socket for live and never tries).
void CCloudClient::on_connector_restarted(uint64_t machine_id) {
  if (server_side() || !logged_in()) return;
  debug_log("machine(0x%llx): direct socket broken, asking the cloud for it again\n",
            static_cast<unsigned long long>(machine_id));
  send_cloud(protocol::build_remote_ipport_requ(ids(), m_client_type, machine_id));
}

void CCloudClient::set_rdp_port(uint16_t port) {
  if (m_tunnels) m_tunnels->set_rdp_port(port);
}

// A result of 0 does not promise a port: *local_port is 0 when there is no tunnel list, so callers
// must check both.
int CCloudClient::open_desktop(uint64_t machine_id, uint16_t* local_port) {
  if (local_port) *local_port = 0;
  if (!logged_in()) return kNotLoggedIn;
  const uint16_t port = m_tunnels ? m_tunnels->create_listener(machine_id) : 0;
  if (local_port) *local_port = port;
  return 0;
}

// Asks the cloud which server runs the app, waits for on_realapp_by_app_resp to fill m_open_app,
// then opens a listener for that server. Returns -1 when not logged in, disconnected or quitting,
// -2 while another call runs, and -3 on timeout.
int CCloudClient::open_app(uint64_t app_id, uint16_t* local_port, uint64_t* real_app_id,
                           uint64_t* server) {
  if (local_port) *local_port = 0;
  if (!logged_in()) return -1;
  uint8_t idle = 0;
  if (!m_open_app.busy.compare_exchange_strong(idle, 1)) return -2;
  // The flag is cleared and app_id set before the send, because the receive thread checks both as
  // soon as an answer comes in.
  m_open_app.answered.store(0);
  m_open_app.app_id.store(app_id);
  m_open_app.request_time = transport::CPortTimer::now_us();
  send_cloud(protocol::build_realapp_by_app_requ(ids(), app_id));
  for (int step = 0; !m_quit.load(); ++step) {
    if (m_status.load() == -1) {
      m_open_app.busy.store(0);
      return -1;
    }
    if (m_open_app.answered.load()) {
      const uint64_t machine = m_open_app.server.load();
      m_relay.relay_peer(machine);
      if (real_app_id) *real_app_id = m_open_app.real_app_id.load();
      if (server) *server = machine;
      const uint16_t port = m_tunnels ? m_tunnels->create_listener(machine) : 0;
      if (local_port) *local_port = port;
      m_open_app.busy.store(0);
      return 0;
    }
    // Tested after the answer check, so the last sleep is followed by one more look: 51 sleeps of
    // 100 ms, about 5.1 s, and 52 checks.
    if (step == kOpenAppSteps) break;
    platform::sleep_ms(kOpenAppStepMs);
  }
  m_open_app.busy.store(0);
  return m_quit.load() ? -1 : -3;
}

void CCloudClient::on_realapp_by_app_resp(const protocol::Packet& m) {
  const auto r = protocol::parse_realapp_by_app_resp(m.bytes());
  // The id comparison drops a late answer to an earlier request for another app, and the answered
  // test keeps a second answer from changing values open_app may be reading.
  if (!r || m_open_app.answered.load() || r->app_id != m_open_app.app_id.load()) return;
  m_machines->set_account_config(r->server, r->account);
  m_open_app.real_app_id.store(r->real_app_id);
  m_open_app.server.store(r->server);
  // Set last: open_app reads server and real_app_id as soon as it sees this flag.
  m_open_app.answered.store(1);
}

// Returns true for the tunnel message types even when the message is dropped, and false for other
// types. Connection requests are handled on the server side and their responses on the client
// side.
bool CCloudClient::dispatch_tunnel(UDTSOCKET socket, protocol::Packet& m) {
  using namespace protocol;
  tunnel::CRdpConnectionList* list = m_tunnels.get();
  // A stopping list gets no more data or acknowledgements, but still sees connect and disconnect
  // messages.
  const bool usable = list && !list->stopping();
  switch (m.type()) {
    case CLD_MSG_RDP_CONN_REQU:
      if (server_side() && list) list->on_rdp_conn_requ(socket, m);
      return true;
    case CLD_MSG_RDP_CONN_RESP:
      if (!server_side() && list) list->on_rdp_conn_resp(socket, m);
      return true;
    case CLD_MSG_RDP_DISCONN_REQU:
      if (list) list->on_rdp_disconn_requ(socket, m);
      return true;
    case CLD_MSG_RDP_DISCONN_RESP:
      return true;
    case CLD_MSG_RDP_DATA_ACK:
      if (usable && m.header().machine_id == machine_id()) list->on_rdp_data_ack(socket, m);
      return true;
    case CLD_MSG_RDP_DATA:
      // The list owns the message from here on.
      if (usable && m.header().machine_id == machine_id())
        list->recv_rdp_data(socket, std::move(m));
      return true;
    default:
      return false;
  }
}

}  // namespace zc::cloud
