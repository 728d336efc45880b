// The session's side of the relay: the tunnel entries for messages that came
// through the transfer server, and the path choice on the machine table.
#pragma once

#include <cstdint>

#include "relay/relay_service.h"
#include "relay/ts_dispatch.h"

namespace zc::cloud {

class CCloudClient;

class CloudRelayEntries final : public relay::TsTunnelEntries, public relay::PathChooser {
 public:
  explicit CloudRelayEntries(CCloudClient& session) : session_(session) {}

  // TsTunnelEntries (the relay's I/O thread)
  protocol::Packet handle_rdp_data(protocol::Packet message, uint64_t from) override;
  void recv_rdp_ack(protocol::MsgBytes message, uint64_t from) override;
  protocol::Packet handle_rdp_conn_requ(protocol::MsgBytes message, uint64_t from) override;
  void handle_rdp_conn_resp(protocol::MsgBytes message, uint64_t from) override;
  protocol::Packet handle_rdp_disconn_requ(protocol::MsgBytes message, uint64_t from) override;
  void handle_rdp_disconn_resp(protocol::MsgBytes message, uint64_t from) override;
  void on_error_resp(protocol::MsgBytes message) override;
  void on_relay_closed(uint64_t machine) override;

  // PathChooser (every thread that sends tunnel messages)
  bool use_trans_path(uint64_t machine) override;

 private:
  CCloudClient& session_;
};

}  // namespace zc::cloud
