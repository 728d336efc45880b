/*
 * Builds and parses the messages that open, close and feed a tunnel between machines, plus the
 * speed test. Connect and disconnect messages take their type from the caller, because request and
 * response have the same layout. Data and acknowledgements instead keep the tunnel and machine in
 * the header's two id fields, which is why their builders take no MsgIds. The parse functions do
 * not check the type, so the caller has to sort messages by type first.
 */
#include "protocol/msg_tunnel.h"

#include "protocol/msg_types.h"

namespace zc::protocol {

// Finds the machine a message concerns without parsing the rest. The place depends on the type:
// data and acknowledgements have it in the header, a connect request gives its target and a
// connect response its requester.
std::optional<uint64_t> tunnel_machine(MsgBytes m) {
  MsgReader r = reader_of(m);
  const MsgHeader h = read_header(r);
  uint64_t machine = 0;
  switch (h.type) {
    case CLD_MSG_RDP_DATA:
    case CLD_MSG_RDP_DATA_ACK:
      machine = h.machine_id;
      break;
    case CLD_MSG_RDP_CONN_REQU:
      machine = r.u64(rdp_conn::kTarget);
      break;
    case CLD_MSG_RDP_CONN_RESP:
      machine = r.u64(rdp_conn::kRequester);
      break;
    case CLD_MSG_RDP_DISCONN_REQU:
    case CLD_MSG_RDP_DISCONN_RESP:
      machine = r.u64(rdp_disconn::kMachine);
      break;
    default:
      // The caller cannot tell this case, a type without a tunnel machine, from a message that is
      // too short.
      return std::nullopt;
  }
  return if_whole(r, machine);
}

Packet build_speed_test_requ(const MsgIds& ids, uint32_t seq) {
  Packet p = new_packet(speed_test::kSize, CLD_MSG_SPEED_TEST_REQU, ids);
  if (p) p.writer().u32(speed_test::kSeq, seq);
  return p;
}

std::optional<SpeedTest> parse_speed_test(MsgBytes m) {
  MsgReader r = reader_of(m);
  SpeedTest s;
  // Offsets 8 and 12 are the header's user id and machine id; only the sequence number comes from
  // the body.
  s.user_id = r.u32(8);
  s.machine = r.u64(12);
  s.seq = r.u32(speed_test::kSeq);
  return if_whole(r, s);
}

Packet build_rdp_conn(uint16_t type, const MsgIds& ids, const RdpConn& c) {
  using namespace rdp_conn;
  Packet p = new_packet(kSize, type, ids);
  if (!p) return p;
  MsgWriter w = p.writer();
  w.u64(kRequester, c.requester);
  w.u64(kTarget, c.target);
  w.u32(kClientSocket, c.client_socket);
  w.u32(kResult, c.result);
  w.u32(kLast, c.last);
  return p;
}

std::optional<RdpConn> parse_rdp_conn(MsgBytes m) {
  using namespace rdp_conn;
  MsgReader r = reader_of(m);
  RdpConn c;
  c.requester = r.u64(kRequester);
  c.target = r.u64(kTarget);
  c.client_socket = r.u32(kClientSocket);
  c.result = r.u32(kResult);
  c.last = r.u32(kLast);
  return if_whole(r, c);
}

Packet build_rdp_disconn(uint16_t type, const MsgIds& ids, const RdpDisconn& d) {
  using namespace rdp_disconn;
  Packet p = new_packet(kSize, type, ids);
  if (!p) return p;
  MsgWriter w = p.writer();
  w.u64(kMachine, d.machine);
  w.u32(kFirst, d.first);
  w.u32(kSecond, d.second);
  return p;
}

std::optional<RdpDisconn> parse_rdp_disconn(MsgBytes m) {
  using namespace rdp_disconn;
  MsgReader r = reader_of(m);
  RdpDisconn d;
  d.machine = r.u64(kMachine);
  d.first = r.u32(kFirst);
  d.second = r.u32(kSecond);
  return if_whole(r, d);
}

Packet build_rdp_data(uint32_t tunnel, uint64_t machine, uint32_t seq, ByteView data) {
  // Data of exactly kRdpDataMax bytes still passes. Anything larger gives the same empty packet as
  // a failed allocation.
  if (data.size() > kRdpDataMax) return {};
  // The braces fill MsgIds in order, tunnel as user id and machine as machine id; parse_rdp_data
  // reads them back at 8 and 12.
  Packet p = new_packet(rdp_data::kData + data.size(), CLD_MSG_RDP_DATA, {tunnel, machine});
  if (!p) return p;
  MsgWriter w = p.writer();
  w.u32(rdp_data::kSeq, seq);
  w.bytes(rdp_data::kData, data.data(), data.size());
  return p;
}

std::optional<RdpData> parse_rdp_data(MsgBytes m) {
  MsgReader r = reader_of(m);
  RdpData d;
  d.tunnel = r.u32(8);
  d.machine = r.u64(12);
  d.seq = r.u32(rdp_data::kSeq);
  // Guards the subtraction below, which would wrap to a huge size for a message shorter than
  // kData.
  if (!r.need(0, rdp_data::kData)) return std::nullopt;
  // There is no length field: the data runs to the end of `m`, so `m` must hold exactly one
  // message. One that ends at kData gives empty data.
  d.data = read_view(r, rdp_data::kData, m.size() - rdp_data::kData);
  return if_whole(r, d);
}

Packet build_rdp_data_ack(uint32_t tunnel, uint64_t machine, uint32_t next) {
  Packet p = new_packet(rdp_data_ack::kSize, CLD_MSG_RDP_DATA_ACK, {tunnel, machine});
  if (p) p.writer().u32(rdp_data_ack::kNext, next);
  return p;
}

std::optional<RdpDataAck> parse_rdp_data_ack(MsgBytes m) {
  MsgReader r = reader_of(m);
  RdpDataAck a;
  // As in parse_rdp_data, tunnel and machine come from the header, so an acknowledgement can be
  // matched to its tunnel.
  a.tunnel = r.u32(8);
  a.machine = r.u64(12);
  a.next = r.u32(rdp_data_ack::kNext);
  return if_whole(r, a);
}

}  // namespace zc::protocol
