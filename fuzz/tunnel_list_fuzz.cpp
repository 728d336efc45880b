// The tunnel list fed a fuzzed sequence of tunnel messages and local-socket
// events on a fake context. A victim machine owns one established tunnel; the
// sequence speaks only as other machines (their direct sockets, relay keys of
// their own, set-ups and closes on the cloud socket with their own header).
// Whatever it sends, the victim's desktop end receives nothing, its tunnel
// stays, its path mark never moves, and the list stays within its caps.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "log/debug_log.h"
#include "protocol/msg_tunnel.h"
#include "protocol/msg_types.h"
#include "tunnel/connection_list.h"
#include "tunnel/fake_context.h"

namespace {

using namespace zc;
using tunnel::CRdpConnectionList;
using tunnel::test::FakeContext;

constexpr uint64_t kVictim = 0x42;
constexpr uint32_t kVictimDirect = 200;
constexpr uint64_t kAttackers[] = {0x43, 0x44, 0x45};
constexpr uint32_t kAttackerDirect[] = {201, 202, 203};

struct Input {
  const uint8_t* p;
  size_t n;
  uint8_t u8() { return n ? (--n, *p++) : 0; }
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | u8();
    return v;
  }
  // A tunnel id: mostly one that exists (the local sockets are small numbers).
  uint32_t tunnel(uint32_t victim_tunnel) {
    const uint8_t k = u8();
    if (k < 128) return victim_tunnel;
    if (k < 224) return k & 63;
    return u32();
  }
};

protocol::Packet message(Input& in, uint16_t type, uint64_t header_machine, uint64_t sender,
                         uint32_t victim_tunnel) {
  const uint32_t tunnel = in.tunnel(victim_tunnel);
  switch (type) {
    case protocol::CLD_MSG_RDP_DATA: {
      std::vector<uint8_t> data(in.u8() * 8u, 'x');
      return protocol::build_rdp_data(tunnel, FakeContext::kSelf, in.u32() & 0x3FF, data);
    }
    case protocol::CLD_MSG_RDP_DATA_ACK:
      return protocol::build_rdp_data_ack(tunnel, FakeContext::kSelf, in.u32() & 0x3FF);
    case protocol::CLD_MSG_RDP_CONN_REQU:
    case protocol::CLD_MSG_RDP_CONN_RESP: {
      protocol::RdpConn c;
      // The other end named is the sender or, as an attacker would, the victim.
      const bool forge = in.u8() & 1;
      c.requester =
          type == protocol::CLD_MSG_RDP_CONN_REQU ? (forge ? kVictim : sender) : FakeContext::kSelf;
      c.target =
          type == protocol::CLD_MSG_RDP_CONN_REQU ? FakeContext::kSelf : (forge ? kVictim : sender);
      c.client_socket = tunnel;
      c.result = in.u32() & 0xFF;
      return protocol::build_rdp_conn(type, {7, header_machine}, c);
    }
    default: {
      protocol::RdpDisconn d;
      d.machine = FakeContext::kSelf;
      d.first = in.u8() & 1 ? tunnel : 0;
      d.second = in.u8() & 1 ? in.u32() & 0x3FF : 0;
      return protocol::build_rdp_disconn(type, {7, header_machine}, d);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    log::set_mode(log::kModeOff);
    return true;
  }();
  (void)quiet;
  Input in{data, size};
  const uint16_t client_type = in.u8() & 1 ? 2 : 0;
  FakeContext ctx;
  auto list =
      std::make_unique<CRdpConnectionList>(ctx, client_type, CRdpConnectionList::Options{false});
  ctx.list = list.get();
  ctx.set_direct(kVictim, kVictimDirect);
  for (size_t i = 0; i < 3; ++i) ctx.set_direct(kAttackers[i], kAttackerDirect[i]);
  // Desktop connects go nowhere: nothing listens on the port.
  list->set_rdp_port(1);

  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0) return 0;
  const uint32_t victim_tunnel = static_cast<uint32_t>(fds[0]);
  list->add_connection(kVictim, victim_tunnel, 900, kVictimDirect);
  std::vector<int> locals;

  static constexpr uint16_t kTypes[] = {
      protocol::CLD_MSG_RDP_DATA,         protocol::CLD_MSG_RDP_DATA_ACK,
      protocol::CLD_MSG_RDP_CONN_REQU,    protocol::CLD_MSG_RDP_CONN_RESP,
      protocol::CLD_MSG_RDP_DISCONN_REQU, protocol::CLD_MSG_RDP_DISCONN_RESP};
  uint64_t advanced = 0;
  for (int step = 0; step < 256 && in.n; ++step) {
    const uint8_t op = in.u8();
    const size_t who = in.u8() % 3;
    const uint64_t sender = kAttackers[who];
    const uint16_t type = kTypes[in.u8() % 6];
    switch (op % 6) {
      case 0: {  // the attacker's own direct socket
        protocol::Packet m = message(in, type, sender, sender, victim_tunnel);
        if (!m) break;
        switch (type) {
          case protocol::CLD_MSG_RDP_DATA:
            list->recv_rdp_data(static_cast<int>(kAttackerDirect[who]), std::move(m));
            break;
          case protocol::CLD_MSG_RDP_DATA_ACK:
            list->on_rdp_data_ack(static_cast<int>(kAttackerDirect[who]), m);
            break;
          case protocol::CLD_MSG_RDP_CONN_REQU:
            list->on_rdp_conn_requ(static_cast<int>(kAttackerDirect[who]), m);
            break;
          case protocol::CLD_MSG_RDP_CONN_RESP:
            list->on_rdp_conn_resp(static_cast<int>(kAttackerDirect[who]), m);
            break;
          case protocol::CLD_MSG_RDP_DISCONN_REQU:
            list->on_rdp_disconn_requ(static_cast<int>(kAttackerDirect[who]), m);
            break;
          default:
            break;
        }
        break;
      }
      case 1: {  // through a relay key the attacker holds (the header claims anything)
        const uint64_t claimed = in.u8() & 1 ? kVictim : FakeContext::kSelf;
        protocol::Packet m = message(in, type, claimed, sender, victim_tunnel);
        if (!m) break;
        switch (type) {
          case protocol::CLD_MSG_RDP_DATA:
            list->mark_relayed(protocol::parse_rdp_data(m.bytes())->tunnel, sender);
            list->handle_rdp_data(std::move(m), sender);
            break;
          case protocol::CLD_MSG_RDP_DATA_ACK:
            list->recv_relayed_ack(m.bytes(), sender);
            break;
          case protocol::CLD_MSG_RDP_CONN_REQU:
            list->handle_rdp_conn_requ(m.bytes(), sender);
            break;
          case protocol::CLD_MSG_RDP_CONN_RESP:
            list->handle_rdp_conn_resp(m.bytes(), sender);
            break;
          case protocol::CLD_MSG_RDP_DISCONN_REQU:
            list->handle_rdp_disconn_requ(m.bytes(), sender);
            break;
          default:
            break;
        }
        break;
      }
      case 2: {  // set-up and close on the cloud socket, the header the attacker's
        protocol::Packet m = message(in, type, sender, sender, victim_tunnel);
        if (!m) break;
        if (type == protocol::CLD_MSG_RDP_CONN_REQU) list->on_rdp_conn_requ(FakeContext::kCloud, m);
        if (type == protocol::CLD_MSG_RDP_CONN_RESP) list->on_rdp_conn_resp(FakeContext::kCloud, m);
        if (type == protocol::CLD_MSG_RDP_DISCONN_REQU)
          list->on_rdp_disconn_requ(FakeContext::kCloud, m);
        break;
      }
      case 3: {  // an attacker's own tunnel with a local end that sends
        int p[2];
        if (locals.size() < 16 && socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, p) == 0) {
          list->add_connection(sender, static_cast<uint32_t>(p[0]), 700 + in.u8(),
                               kAttackerDirect[who]);
          locals.push_back(p[1]);
          const std::vector<char> bytes(in.u8() * 16u, 'l');
          if (!bytes.empty()) (void)!write(p[1], bytes.data(), bytes.size());
        }
        list->listen_pass(0);
        break;
      }
      case 4: {  // time passes (never to the victim's idle limit)
        const uint64_t dt = (in.u8() % 50) * 100'000ull;
        if (advanced + dt < CRdpConnectionList::kIdleUs / 2) {
          advanced += dt;
          ctx.now_ += dt;
        }
        list->pump_pass();
        break;
      }
      default:
        if (!locals.empty()) {
          close(locals.back());
          locals.pop_back();
        }
        list->listen_pass(0);
        break;
    }
    if (list->size() > CRdpConnectionList::kMaxDesktopConnections + 32) std::abort();
  }
  list->listen_pass(0);
  char buf[64];
  if (read(fds[1], buf, sizeof buf) > 0) std::abort();  // attacker bytes reached the victim
  if (list->find_local_socket(kVictim, 900) != static_cast<int64_t>(victim_tunnel)) std::abort();
  if (ctx.path(kVictim) != 0) std::abort();
  ctx.list = nullptr;
  list.reset();
  for (int l : locals) close(l);
  close(fds[1]);
  return 0;
}
