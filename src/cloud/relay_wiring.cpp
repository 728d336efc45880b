// The session's use of the transfer server: choosing it, starting its client
// from the cloud's answer, stopping it, and the direct path's probes that
// feed the path choice.
#include <string>

#include "cloud/cloud_client.h"
#include "log/debug_log.h"
#include "platform/clock.h"
#include "protocol/msg_machines.h"
#include "protocol/msg_types.h"

namespace zc::cloud {

void CCloudClient::use_trans_server(uint16_t id) {
  if (m_relay.use_trans_server(id)) send_cloud(protocol::build_trans_server_requ(ids(), id));
}

void CCloudClient::on_trans_server_resp(const protocol::Packet& m) {
  const auto r = protocol::parse_trans_server_resp(m.bytes());
  if (!r || r->host.empty()) {
    debug_log("on_trans_server_resp: message too short\n");
    return;
  }
  m_relay.init_trans(r->host, std::to_string(r->port),
                     {m_client_type, m_user_id.load(), m_machine_id.load()});
}

void CCloudClient::stop_relay() {
  m_framer.set_relay(nullptr);
  m_relay.stop_relay_service();
}

void CCloudClient::send_speed_probes() {
  m_machines->send_speed_probes(
      m_user_id.load(), platform::tick_count_ms(),
      [this](UDTSOCKET s, const protocol::Packet& probe) { send_on(s, probe); });
}

}  // namespace zc::cloud
