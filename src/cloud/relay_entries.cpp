#include "cloud/relay_entries.h"

#include "cloud/cloud_client.h"
#include "log/debug_log.h"
#include "protocol/msg_tunnel.h"
#include "tunnel/connection_list.h"

namespace zc::cloud {

namespace {
// The list while it runs; null once it stops (finalisation, before it goes).
tunnel::CRdpConnectionList* running(CCloudClient& s) {
  tunnel::CRdpConnectionList* list = s.tunnels();
  return list && !list->stopping() ? list : nullptr;
}
}  // namespace

protocol::Packet CloudRelayEntries::handle_rdp_data(protocol::Packet message, uint64_t from) {
  tunnel::CRdpConnectionList* list = running(session_);
  if (!list) return {};
  if (const auto d = protocol::parse_rdp_data(message.bytes())) list->mark_relayed(d->tunnel, from);
  return list->handle_rdp_data(std::move(message), from);
}

void CloudRelayEntries::recv_rdp_ack(protocol::MsgBytes message, uint64_t from) {
  if (tunnel::CRdpConnectionList* list = running(session_)) list->recv_relayed_ack(message, from);
}

protocol::Packet CloudRelayEntries::handle_rdp_conn_requ(protocol::MsgBytes message,
                                                         uint64_t from) {
  tunnel::CRdpConnectionList* list = session_.tunnels();
  if (!list) return {};
  return list->handle_rdp_conn_requ(message, from);
}

void CloudRelayEntries::handle_rdp_conn_resp(protocol::MsgBytes message, uint64_t from) {
  if (tunnel::CRdpConnectionList* list = running(session_))
    list->handle_rdp_conn_resp(message, from);
}

protocol::Packet CloudRelayEntries::handle_rdp_disconn_requ(protocol::MsgBytes message,
                                                            uint64_t from) {
  tunnel::CRdpConnectionList* list = session_.tunnels();
  if (!list) return {};
  return list->handle_rdp_disconn_requ(message, from);
}

void CloudRelayEntries::handle_rdp_disconn_resp(protocol::MsgBytes /*message*/, uint64_t /*from*/) {
  // The answer to our own disconnect request: the tunnel is already gone on
  // this side, so there is nothing to do on either side.
}

void CloudRelayEntries::on_error_resp(protocol::MsgBytes message) {
  // An error answer through the relay comes from a peer, not from the cloud:
  // it must not end the session or tunnels of other machines, and its header
  // names only the relay key. It is logged and otherwise left alone.
  debug_log("on_ts_message: error answer of %zu bytes through TS ignored\n", message.size());
}

// The data in flight on the closed key is gone with it; the tunnels re-send
// their unacknowledged data as on a path change, now on the direct socket or
// the cloud socket, instead of waiting for the idle limit.
void CloudRelayEntries::on_relay_closed(uint64_t machine) {
  debug_log("TS peer closed: machine(0x%llx), tunnels re-send\n",
            static_cast<unsigned long long>(machine));
  if (tunnel::CRdpConnectionList* list = running(session_)) list->on_path_changed(machine);
}

bool CloudRelayEntries::use_trans_path(uint64_t machine) {
  const path::PathDecision d = session_.machines().use_trans_path(machine, !session_.server_side());
  if (d.changed) {
    // The table lock is released; the tunnel re-sends on its new path.
    if (tunnel::CRdpConnectionList* list = session_.tunnels()) list->on_path_changed(machine);
  }
  return d.relay;
}

}  // namespace zc::cloud
