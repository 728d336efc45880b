// The session's side of the desktop tunnel: what CRdpConnectionList asks of
// the session (ids, status, sockets, sending, path marks), answered from the
// CCloudClient that owns both.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

#include "tunnel/tunnel_context.h"

namespace zc::tunnel {
class CRdpConnectionList;
}

namespace zc::cloud {

class CCloudClient;

// How a machine's tunnel messages last arrived: the direct socket, the cloud
// socket, or the transfer server.
enum class Carrier { kUnknown, kNat, kCloud, kTs };

class CloudTunnelContext final : public tunnel::TunnelContext {
 public:
  explicit CloudTunnelContext(CCloudClient& session) : session_(session) {}
  // The list the path marks report to; set once it exists.
  void attach(tunnel::CRdpConnectionList* list) { list_ = list; }

  protocol::MsgIds ids() override;
  bool has_session() override { return true; }
  int status() override;
  int cloud_socket() override;
  uint32_t socket_of(uint64_t machine) override;
  bool socket_connected(uint32_t socket) override;
  int64_t send_room(int socket) override;
  int subscribe_room(RoomHook hook, void* arg) override;
  void unsubscribe_room(int token) override;
  bool want_room(int socket) override;
  protocol::SendResult send_packet(int socket, protocol::MsgBytes message) override;
  void send_packets(int socket, std::span<const protocol::MsgBytes> messages) override;
  void set_path_nat(uint64_t machine) override;
  void set_path_ts(uint64_t machine) override;
  uint64_t now_us() override;

  // The room reported for a relayed machine's direct socket.
  static constexpr int64_t kRelayRoom = int64_t(1) << 20;
  // Tunnel messages are offered only while the socket's unsent backlog is
  // below this: an acknowledgement or another tunnel's message then waits
  // behind a few milliseconds of data, not behind megabytes.
  static constexpr int64_t kBacklogRoom = int64_t(512) << 10;

  // Forgets the carriers (log-off): the next tunnel message reports again.
  void forget_carriers();

 private:
  void mark(uint64_t machine, uint16_t path, Carrier carrier);
  // The path choice sends this tunnel message through the relay now.
  bool relayed(protocol::MsgBytes message);

  static void on_room(void* self, int32_t socket);

  CCloudClient& session_;
  tunnel::CRdpConnectionList* list_ = nullptr;
  // The list's wake-up, set before the transport's subscription.
  RoomHook room_hook_ = nullptr;
  void* room_arg_ = nullptr;
  std::mutex carrier_lock_;
  std::map<uint64_t, Carrier> carriers_;
};

}  // namespace zc::cloud
