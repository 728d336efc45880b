// One side of a tunnel test over a real transport socket pair: a
// TunnelContext bound to our transport and a receive thread that dispatches
// tunnel messages to the side's connection list, as the session will.
#pragma once

#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/thread.h"
#include "protocol/frame.h"
#include "protocol/msg_types.h"
#include "transport/udt.h"
#include "tunnel/connection_list.h"

namespace zc::tunnel::test {

// Holds no state of its own: each call names its socket, so one instance serves the framer and the
// direct sends in send_packets.
class UdtStream : public protocol::FrameStream {
 public:
  int readable_bytes(int s) override { return transport::udt_readable_bytes(s); }
  int recv(int s, void* buf, int len) override {
    return transport::udt_recv(s, static_cast<char*>(buf), len, 0);
  }
  int send(int s, const void* buf, int len) override {
    const int n = transport::udt_send(s, static_cast<const char*>(buf), len, 0);
    // A full send buffer is reported as 0 bytes taken, so send_packets can sleep and try again.
    // Other failures stay negative and end its run.
    if (n < 0 && transport::udt_last_error().code() == 6001) return 0;  // no room now
    return n;
  }
  int state(int s) override { return transport::udt_get_state(s); }
};

class UdtPairSide : public TunnelContext {
 public:
  UdtPairSide(uint64_t self, uint64_t peer, int socket, uint16_t client_type)
      : self_(self), peer_(peer), socket_(socket), framer_(stream_) {
    // The list must exist before the thread starts, since receive_loop dispatches into it from the
    // first message on.
    list = std::make_unique<CRdpConnectionList>(*this, client_type);
    receiver_ = std::thread([this] { receive_loop(); });
  }
  ~UdtPairSide() override {
    // Stopping and joining come first so that no dispatch is running when the list goes. The list
    // is reset by hand because, as the first member declared, it would otherwise be destroyed
    // after the framer and the path map that calls through this context use.
    stop_ = true;
    receiver_.join();
    list.reset();
  }

  protocol::MsgIds ids() override { return {1, self_}; }
  bool has_session() override { return true; }
  int status() override { return 6; }
  int cloud_socket() override { return -1; }
  uint32_t socket_of(uint64_t machine) override {
    return machine == peer_ ? static_cast<uint32_t>(socket_) : 0;
  }
  bool socket_connected(uint32_t s) override {
    return transport::udt_get_state(static_cast<int>(s)) == transport::CONNECTED;
  }
  // As the session's: the send buffer's space, bounded by the unsent backlog.
  int64_t send_room(int s) override {
    const int64_t space = transport::udt_send_space(s);
    const int64_t backlog = transport::udt_send_backlog(s);
    if (space < 0 || backlog < 0) return space;
    return std::min(space, std::max<int64_t>(kBacklogRoom - backlog, 0));
  }
  static constexpr int64_t kBacklogRoom = int64_t(512) << 10;
  // The transport's writable event, as the session wires it.
  int subscribe_room(RoomHook hook, void* arg) override {
    room_hook_ = hook;
    room_arg_ = arg;
    return transport::udt_subscribe_room(
        [](void* self, int32_t) {
          auto* side = static_cast<UdtPairSide*>(self);
          side->room_hook_(side->room_arg_);
        },
        this);
  }
  void unsubscribe_room(int token) override { transport::udt_unsubscribe_room(token); }
  bool want_room(int s) override { return transport::udt_want_send_room(s) >= 0; }
  protocol::SendResult send_packet(int s, protocol::MsgBytes m) override {
    return framer_.send_packet(s, m);
  }
  // One transport call for the whole run, as the session's direct path may do.
  void send_packets(int s, std::span<const protocol::MsgBytes> messages) override {
    if (messages.size() == 1) {
      framer_.send_packet(s, messages[0]);
      return;
    }
    std::vector<uint8_t> run;
    for (protocol::MsgBytes m : messages) run.insert(run.end(), m.begin(), m.end());
    const uint64_t start = platform::now_us();
    for (size_t sent = 0; sent < run.size();) {
      const int n = stream_.send(s, run.data() + sent, static_cast<int>(run.size() - sent));
      if (n < 0 || platform::now_us() - start > protocol::kSendStallLimitUs) return;
      if (n == 0) platform::sleep_ms(1);
      sent += static_cast<size_t>(n);
    }
  }
  void set_path_nat(uint64_t machine) override { set_path(machine, 1); }
  void set_path_ts(uint64_t machine) override { set_path(machine, 2); }
  uint64_t now_us() override { return platform::now_us(); }

  std::unique_ptr<CRdpConnectionList> list;

 private:
  RoomHook room_hook_ = nullptr;
  void* room_arg_ = nullptr;

  void set_path(uint64_t machine, int p) {
    bool changed;
    {
      std::lock_guard<std::mutex> g(path_lock_);
      // A machine not seen before reads as 0 here, which differs from both 1 and 2, so its first
      // report counts as a change. Repeating the same path does not.
      changed = path_[machine] != p;
      path_[machine] = p;
    }
    // Called after path_lock_ is released, so the list may set a path again from inside the
    // callback without deadlocking.
    if (changed) list->on_path_changed(machine);
  }

  void dispatch(protocol::Packet m) {
    const auto h = m.header();
    switch (h.type) {
      case protocol::CLD_MSG_RDP_DATA:
        if (h.machine_id == self_) list->recv_rdp_data(socket_, std::move(m));
        break;
      case protocol::CLD_MSG_RDP_DATA_ACK:
        list->on_rdp_data_ack(socket_, m);
        break;
      case protocol::CLD_MSG_RDP_CONN_REQU:
        list->on_rdp_conn_requ(socket_, m);
        break;
      case protocol::CLD_MSG_RDP_CONN_RESP:
        if (list->client_type() != 0) list->on_rdp_conn_resp(socket_, m);
        break;
      case protocol::CLD_MSG_RDP_DISCONN_REQU:
        list->on_rdp_disconn_requ(socket_, m);
        break;
      default:
        break;
    }
  }

  void receive_loop() {
    while (!stop_) {
      if (transport::udt_readable_bytes(socket_) < 20) {
        // With too little to read, the thread waits at most 10 ms at a time, so an idle side
        // notices stop_ soon.
        transport::UdtSocketSet ready{socket_};
        timeval tv{0, 10000};
        transport::udt_select(0, &ready, nullptr, nullptr, &tv);
        if (transport::udt_readable_bytes(socket_) < 20) continue;
      }
      // Takes every message already there before waiting again. stop_ is not read in this loop, so
      // a dispatch under way and the messages behind it finish first.
      for (;;) {
        protocol::RecvResult r = framer_.recv_packet(socket_);
        if (r.status != protocol::RecvStatus::kMessage) break;
        dispatch(std::move(r.packet));
      }
    }
  }

  const uint64_t self_, peer_;
  const int socket_;
  // Declared before framer_, which is constructed from it.
  UdtStream stream_;
  protocol::Framer framer_;
  std::mutex path_lock_;
  std::map<uint64_t, int> path_;
  std::atomic<bool> stop_{false};
  std::thread receiver_;
};

}  // namespace zc::tunnel::test
