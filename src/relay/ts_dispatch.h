// The relay message handler: hands a relayed tunnel message to the tunnel's
// entry for its type and logs it as the transfer-server traffic it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "protocol/packet.h"
#include "relay/trans_types.h"

namespace zc::relay {

// The tunnel's entries for relayed messages (implemented by the session). An
// entry that answers returns the reply; an empty Packet means no reply.
// `from` is the relay key's owner: the entries act only on its tunnels.
class TsTunnelEntries {
 public:
  virtual ~TsTunnelEntries() = default;
  // Gets a private copy of the data message ("from: TS").
  virtual protocol::Packet handle_rdp_data(protocol::Packet message, uint64_t from) = 0;
  virtual void recv_rdp_ack(protocol::MsgBytes message, uint64_t from) = 0;
  virtual protocol::Packet handle_rdp_conn_requ(protocol::MsgBytes message, uint64_t from) = 0;
  virtual void handle_rdp_conn_resp(protocol::MsgBytes message, uint64_t from) = 0;
  virtual protocol::Packet handle_rdp_disconn_requ(protocol::MsgBytes message, uint64_t from) = 0;
  // Only the client side acts on it, and only while its tunnel list runs.
  virtual void handle_rdp_disconn_resp(protocol::MsgBytes message, uint64_t from) = 0;
  virtual void on_error_resp(protocol::MsgBytes message) = 0;
  // The relay key of `machine` was closed by the transfer server.
  virtual void on_relay_closed(uint64_t /*machine*/) {}
};

// `on_ts_message`: true when `buffer` now holds the reply to send back.
bool on_ts_message(TsTunnelEntries& tunnel, std::span<uint8_t> buffer, size_t length,
                   uint64_t from);

// The sink the session registers with the relay service.
class TsDispatcher final : public TsMessageSink {
 public:
  explicit TsDispatcher(TsTunnelEntries& tunnel) : tunnel_(tunnel) {}
  bool on_ts_message(std::span<uint8_t> buffer, size_t length, uint64_t from) override {
    return relay::on_ts_message(tunnel_, buffer, length, from);
  }
  void on_peer_closed(uint64_t machine) override { tunnel_.on_relay_closed(machine); }

 private:
  TsTunnelEntries& tunnel_;
};

}  // namespace zc::relay
