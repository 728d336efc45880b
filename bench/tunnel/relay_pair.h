// A desktop tunnel pair wholly through the development cloud's transfer
// server, in this process: two relay clients logged in as a server and a
// client machine of one account, each under a connection list whose only path
// is the relay, as the session's is when no direct socket exists.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/clock.h"
#include "protocol/frame.h"
#include "relay/relay_service.h"
#include "relay/ts_dispatch.h"
#include "tunnel/connection_list.h"

namespace zc::bench {

// The relay client needs its sink when it starts; the tunnel side comes later.
class ForwardSink final : public relay::TsMessageSink {
 public:
  void set(relay::TsMessageSink* target) { target_.store(target); }
  bool on_ts_message(std::span<uint8_t> buffer, size_t length, uint64_t from) override {
    relay::TsMessageSink* t = target_.load();
    return t && t->on_ts_message(buffer, length, from);
  }

 private:
  std::atomic<relay::TsMessageSink*> target_{nullptr};
};

class CloudLogin;  // the machine's cloud session (libudt), kept while it relays

struct RelayMachine {
  RelayMachine();
  ~RelayMachine();
  std::unique_ptr<CloudLogin> cloud;
  relay::TransIdentity id;
  ForwardSink sink;
  relay::RelayService relay;
};

// The development cloud's process and what the relay clients need of it.
class RelayCloud {
 public:
  RelayCloud();
  ~RelayCloud();
  bool start();
  // Logs machine `finger` of the example account in to the cloud, then its
  // relay client in to the transfer server; false when either fails in time.
  bool login(RelayMachine& m, uint16_t client_type, const char* finger);

 private:
  struct Process;
  std::unique_ptr<Process> process_;
};

// `client` asks the relay for `server`; true once its key is ready.
bool relay_pair_ready(RelayMachine& client, const RelayMachine& server);

class RelayPairSide final : public tunnel::TunnelContext, public relay::TsTunnelEntries {
 public:
  // Stands for the cloud socket: without a direct socket every tunnel message
  // is handed over there, and the session's send_packet relays it.
  static constexpr int kRelaySocket = 1;
  // The room the session reports while the relay carries a machine's tunnel.
  static constexpr int64_t kRelayRoom = int64_t(1) << 20;

  RelayPairSide(RelayMachine& m, uint16_t client_type) : m_(m), dispatcher_(*this) {
    list = std::make_unique<tunnel::CRdpConnectionList>(*this, client_type);
    m_.sink.set(&dispatcher_);
  }
  // The machine's relay service must be stopped first (its I/O thread calls in).
  ~RelayPairSide() override {
    m_.sink.set(nullptr);
    list.reset();
  }

  protocol::MsgIds ids() override { return {m_.id.user_id, m_.id.machine_id}; }
  uint64_t own_machine_id() const override { return m_.id.machine_id; }
  bool has_session() override { return true; }
  int status() override { return 6; }
  int cloud_socket() override { return kRelaySocket; }
  uint32_t socket_of(uint64_t) override { return 0; }
  bool socket_connected(uint32_t) override { return false; }
  int64_t send_room(int) override { return kRelayRoom; }
  protocol::SendResult send_packet(int, protocol::MsgBytes message) override {
    if (!m_.relay.relay_send(message, protocol::relay_key(message))) return {};
    return {static_cast<int>(message.size()), protocol::SendStatus::kRelayed};
  }
  // One path only: nothing to re-send on a change.
  void set_path_nat(uint64_t) override {}
  void set_path_ts(uint64_t) override {}
  uint64_t now_us() override { return platform::now_us(); }

  protocol::Packet handle_rdp_data(protocol::Packet message, uint64_t from) override {
    return list->handle_rdp_data(std::move(message), from);
  }
  void recv_rdp_ack(protocol::MsgBytes message, uint64_t from) override {
    list->recv_relayed_ack(message, from);
  }
  protocol::Packet handle_rdp_conn_requ(protocol::MsgBytes message, uint64_t from) override {
    return list->handle_rdp_conn_requ(message, from);
  }
  void handle_rdp_conn_resp(protocol::MsgBytes message, uint64_t from) override {
    list->handle_rdp_conn_resp(message, from);
  }
  protocol::Packet handle_rdp_disconn_requ(protocol::MsgBytes message, uint64_t from) override {
    return list->handle_rdp_disconn_requ(message, from);
  }
  void handle_rdp_disconn_resp(protocol::MsgBytes, uint64_t) override {}
  void on_error_resp(protocol::MsgBytes) override {}

  std::unique_ptr<tunnel::CRdpConnectionList> list;

 private:
  RelayMachine& m_;
  relay::TsDispatcher dispatcher_;
};

}  // namespace zc::bench
