// The transfer-server client of a server-side machine fed fuzzed frames as the
// frame reader hands them over: challenges, login echoes, peer requests and
// closes, probes and relayed tunnel messages, through `relayed` into a tunnel
// list on a fake context. A victim machine owns one established tunnel and
// never holds a key here (the transfer server vouches for the requester of a
// key): whatever arrives, nothing reaches the victim's desktop end, its tunnel
// stays and its path mark never moves.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "log/debug_log.h"
#include "protocol/msg_ts.h"
#include "protocol/msg_types.h"
#include "protocol/wire.h"
#include "relay/trans_client.h"
#include "relay/ts_dispatch.h"
#include "tunnel/connection_list.h"
#include "tunnel/fake_context.h"

namespace {

using namespace zc;
using tunnel::CRdpConnectionList;
using tunnel::test::FakeContext;

constexpr uint64_t kVictim = 0x42;
constexpr uint32_t kVictimDirect = 200;

class Entries final : public relay::TsTunnelEntries {
 public:
  explicit Entries(CRdpConnectionList& l) : list(l) {}
  protocol::Packet handle_rdp_data(protocol::Packet m, uint64_t from) override {
    if (const auto d = protocol::parse_rdp_data(m.bytes())) list.mark_relayed(d->tunnel, from);
    return list.handle_rdp_data(std::move(m), from);
  }
  void recv_rdp_ack(protocol::MsgBytes m, uint64_t from) override {
    list.recv_relayed_ack(m, from);
  }
  protocol::Packet handle_rdp_conn_requ(protocol::MsgBytes m, uint64_t from) override {
    return list.handle_rdp_conn_requ(m, from);
  }
  void handle_rdp_conn_resp(protocol::MsgBytes m, uint64_t from) override {
    list.handle_rdp_conn_resp(m, from);
  }
  protocol::Packet handle_rdp_disconn_requ(protocol::MsgBytes m, uint64_t from) override {
    return list.handle_rdp_disconn_requ(m, from);
  }
  void handle_rdp_disconn_resp(protocol::MsgBytes, uint64_t) override {}
  void on_error_resp(protocol::MsgBytes) override {}
  CRdpConnectionList& list;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    log::set_mode(log::kModeOff);
    return true;
  }();
  (void)quiet;
  FakeContext ctx;
  CRdpConnectionList list(ctx, 0, CRdpConnectionList::Options{false});
  ctx.list = &list;
  ctx.set_direct(kVictim, kVictimDirect);
  list.set_rdp_port(1);  // desktop connects go nowhere
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0) return 0;
  const uint32_t victim_tunnel = static_cast<uint32_t>(fds[0]);
  list.add_connection(kVictim, victim_tunnel, 900, kVictimDirect);
  {
    Entries entries(list);
    relay::TsDispatcher sink(entries);
    boost::asio::io_context io;
    auto client = std::make_shared<relay::trans_client>(
        io, std::make_shared<relay::server_load_info>(),
        relay::TransIdentity{0, 7, FakeContext::kSelf}, &sink);
    // Frames: a 16-bit length (20..2048) and that many bytes, the header's
    // flag and length set as the frame reader would have checked them.
    size_t at = 0;
    relay::Buffer buf{};
    for (int frame = 0; frame < 512 && at + 2 <= size; ++frame) {
      size_t len = 20 + ((size_t(data[at]) << 8 | data[at + 1]) % (protocol::kTsMaxMessage - 19));
      at += 2;
      buf.fill(0);
      const size_t take = std::min(len, size - at);
      std::memcpy(buf.data(), data + at, take);
      at += take;
      protocol::MsgWriter w(buf.data(), buf.size());
      w.u16(0, protocol::cld_msg_header_flag);
      w.u32(2, static_cast<uint32_t>(len));
      protocol::MsgReader r(buf.data(), buf.size());
      // The transfer server names each key's requester truly.
      if (r.u16(6) == protocol::TS_MSG_PEER_REQU && r.u64(20) == kVictim) w.u64(20, kVictim + 1);
      if (!client->take_frame(buf, len)) break;
    }
  }
  list.listen_pass(0);
  char b[64];
  if (read(fds[1], b, sizeof b) > 0) std::abort();
  if (list.find_local_socket(kVictim, 900) != static_cast<int64_t>(victim_tunnel)) std::abort();
  if (ctx.path(kVictim) != 0) std::abort();
  if (list.size() > CRdpConnectionList::kMaxDesktopConnections) std::abort();
  ctx.list = nullptr;
  close(fds[1]);
  return 0;
}
