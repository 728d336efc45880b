#include "cloud/tunnel_context_impl.h"

#include <algorithm>
#include <vector>

#include "cloud/cloud_client.h"
#include "log/debug_log.h"
#include "platform/clock.h"
#include "transport/udt.h"
#include "tunnel/connection_list.h"

namespace zc::cloud {

namespace {
const char* carrier_name(Carrier c) {
  switch (c) {
    case Carrier::kNat:
      return "NAT";
    case Carrier::kCloud:
      return "CLOUD";
    case Carrier::kTs:
      return "TS";
    default:
      return "UNKNOWN";
  }
}
}  // namespace

protocol::MsgIds CloudTunnelContext::ids() { return session_.ids(); }
int CloudTunnelContext::status() { return session_.status(); }
int CloudTunnelContext::cloud_socket() { return session_.cloud_socket(); }

uint32_t CloudTunnelContext::socket_of(uint64_t machine) {
  const UDTSOCKET s = session_.machines().socket_of(machine);
  return s > 0 ? static_cast<uint32_t>(s) : 0;
}

bool CloudTunnelContext::socket_connected(uint32_t socket) {
  return transport::udt_get_state(static_cast<UDTSOCKET>(socket)) == transport::CONNECTED;
}

// While the path choice sends a machine's tunnel messages through the relay,
// its direct socket's room does not limit them: a direct path gone quiet with
// a full send buffer must not stall the relayed tunnel.
//
// On the transport, the room is also bounded by the unsent backlog: the send
// buffer holds seconds of data at a slow rate and tens of milliseconds at a
// fast one, and whatever a tunnel puts there waits behind all of it: its own
// acknowledgements (the peer's sending window then runs full), the desktop's
// keystrokes and the other tunnels. What is sent but not yet acknowledged
// does not count, so a long path keeps its whole window in flight.
int64_t CloudTunnelContext::send_room(int socket) {
  const int64_t space = transport::udt_send_space(socket);
  const int64_t backlog = transport::udt_send_backlog(socket);
  const int64_t room = space < 0 || backlog < 0
                           ? space
                           : std::min(space, std::max<int64_t>(kBacklogRoom - backlog, 0));
  if (space >= kRelayRoom || socket == cloud_socket()) return room;
  const uint64_t machine = session_.machines().machine_of(socket);
  relay::RelayService& relay = session_.relay();
  if (machine != 0 && relay.peer_ready(machine) && relay.use_trans_path(machine)) return kRelayRoom;
  return room;
}

// The transport's writable event wakes the list's I/O thread; the room of a
// relayed machine's socket never runs short (send_room), so only a direct
// socket or the cloud socket is asked.
int CloudTunnelContext::subscribe_room(RoomHook hook, void* arg) {
  room_hook_ = hook;
  room_arg_ = arg;
  return transport::udt_subscribe_room(&CloudTunnelContext::on_room, this);
}

void CloudTunnelContext::unsubscribe_room(int token) { transport::udt_unsubscribe_room(token); }

bool CloudTunnelContext::want_room(int socket) {
  return transport::udt_want_send_room(socket) >= 0;
}

void CloudTunnelContext::on_room(void* self, int32_t /*socket*/) {
  auto* c = static_cast<CloudTunnelContext*>(self);
  c->room_hook_(c->room_arg_);
}

protocol::SendResult CloudTunnelContext::send_packet(int socket, protocol::MsgBytes message) {
  const protocol::SendResult r = session_.m_framer.send_packet(socket, message);
  if (r.status == protocol::SendStatus::kCut) {
    debug_log("send_packet: socket(0x%x) stream cut, closing\n", static_cast<unsigned>(socket));
    transport::udt_close(socket);
  }
  return r;
}

// A run on a direct socket goes to the transport in one call, so the messages
// fill whole transport packets. The tunnel offers a run only when the socket
// has room for all of it, so the loop below rarely waits.
void CloudTunnelContext::send_packets(int socket, std::span<const protocol::MsgBytes> messages) {
  // A run the path choice sends through the relay goes message by message
  // through send_packet, which hands each one to it.
  if (messages.size() <= 1 || socket == cloud_socket() || relayed(messages.front())) {
    for (protocol::MsgBytes m : messages) send_packet(socket, m);
    return;
  }
  // The tunnel hands over runs back to back in one buffer: sent as they are.
  bool contiguous = true;
  for (size_t i = 1; i < messages.size() && contiguous; ++i)
    contiguous = messages[i].data() == messages[i - 1].data() + messages[i - 1].size();
  std::vector<uint8_t> copy;
  const uint8_t* data = messages.front().data();
  size_t total = static_cast<size_t>(messages.back().data() + messages.back().size() - data);
  if (!contiguous) {
    for (protocol::MsgBytes m : messages) copy.insert(copy.end(), m.begin(), m.end());
    data = copy.data();
    total = copy.size();
  }
  const std::span<const uint8_t> run(data, total);
  UdtStream& stream = session_.m_stream;
  std::lock_guard<std::mutex> hold(session_.m_framer.send_lock(socket));
  size_t sent = 0;
  uint64_t last_progress = platform::now_us();
  while (sent < run.size()) {
    const int n = stream.send(socket, run.data() + sent, static_cast<int>(run.size() - sent));
    if (n < 0) break;
    if (n > 0) {
      sent += static_cast<size_t>(n);
      last_progress = platform::now_us();
      continue;
    }
    if (stream.state(socket) != transport::CONNECTED ||
        platform::now_us() - last_progress > protocol::kSendStallLimitUs)
      break;
    stream.wait_io(socket, protocol::kFramePollMs);
  }
  if (sent > 0 && sent < run.size()) {
    // Part of a message went out: nothing after it could be framed.
    debug_log("send_packet: socket(0x%x) stream cut, closing\n", static_cast<unsigned>(socket));
    transport::udt_close(socket);
  }
}

bool CloudTunnelContext::relayed(protocol::MsgBytes message) {
  const uint64_t machine = protocol::relay_key(message);
  relay::RelayService& relay = session_.relay();
  return machine != 0 && relay.peer_ready(machine) && relay.use_trans_path(machine);
}

void CloudTunnelContext::set_path_nat(uint64_t machine) {
  // A tunnel message on the cloud socket counts as NAT for the path choice;
  // the carrier tells the two apart for the log.
  mark(machine, peers::kPathNat, socket_of(machine) != 0 ? Carrier::kNat : Carrier::kCloud);
}

void CloudTunnelContext::set_path_ts(uint64_t machine) {
  mark(machine, peers::kPathTs, Carrier::kTs);
}

void CloudTunnelContext::mark(uint64_t machine, uint16_t path, Carrier carrier) {
  bool carrier_changed = false;
  {
    std::lock_guard<std::mutex> g(carrier_lock_);
    Carrier& c = carriers_[machine];
    carrier_changed = c != carrier;
    c = carrier;
  }
  if (carrier_changed)
    debug_log("tunnel path machine(0x%llx) path=%s\n", static_cast<unsigned long long>(machine),
              carrier_name(carrier));
  // The table's lock is released when set_path returns.
  if (session_.machines().set_path(machine, path) && list_) list_->on_path_changed(machine);
}

void CloudTunnelContext::forget_carriers() {
  std::lock_guard<std::mutex> g(carrier_lock_);
  carriers_.clear();
}

uint64_t CloudTunnelContext::now_us() { return platform::now_us(); }

}  // namespace zc::cloud
