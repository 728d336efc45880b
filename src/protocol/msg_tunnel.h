// Peer and tunnel messages: path probes, tunnel set-up and end, data and
// acknowledgements. Both ends are libraries, so each has a builder and a parser.
#pragma once

#include <cstdint>
#include <optional>

#include "protocol/msg_common.h"

namespace zc::protocol {

// Data bytes one CLD_MSG_RDP_DATA carries at most.
inline constexpr size_t kRdpDataMax = 2000;

namespace speed_test {
inline constexpr size_t kSeq = 20;
inline constexpr size_t kSize = 24;
}  // namespace speed_test
namespace rdp_conn {  // CLD_MSG_RDP_CONN_REQU and CLD_MSG_RDP_CONN_RESP
inline constexpr size_t kRequester = 20;
inline constexpr size_t kTarget = 28;
inline constexpr size_t kClientSocket = 36;
inline constexpr size_t kResult = 40;  // the serversocket in the answer
inline constexpr size_t kLast = 44;
inline constexpr size_t kSize = 48;
}  // namespace rdp_conn
namespace rdp_disconn {  // CLD_MSG_RDP_DISCONN_REQU and CLD_MSG_RDP_DISCONN_RESP
inline constexpr size_t kMachine = 20;
inline constexpr size_t kFirst = 28;
inline constexpr size_t kSecond = 32;
inline constexpr size_t kSize = 36;
}  // namespace rdp_disconn
namespace rdp_data {
inline constexpr size_t kSeq = 20;
inline constexpr size_t kData = 24;
}  // namespace rdp_data
namespace rdp_data_ack {
inline constexpr size_t kNext = 20;
inline constexpr size_t kSize = 24;
}  // namespace rdp_data_ack

// The machine a tunnel message concerns, which is its key on the relay and its
// destination at the cloud: the header's machine for data and acknowledgements,
// the far end for set-up and tear-down. Nothing for other types or for a
// message too short to name it.
std::optional<uint64_t> tunnel_machine(MsgBytes m);

// CLD_MSG_SPEED_TEST_REQU: the header carries the sender's user id and the
// machine probed (or the relay key); the answer is the same message with the
// type changed (Packet::set_type).
Packet build_speed_test_requ(const MsgIds& ids, uint32_t seq);
struct SpeedTest {
  uint32_t user_id = 0;
  uint64_t machine = 0;
  uint32_t seq = 0;
};
std::optional<SpeedTest> parse_speed_test(MsgBytes m);

struct RdpConn {
  uint64_t requester = 0;  // the client side's machine
  uint64_t target = 0;     // the server side's machine
  uint32_t client_socket = 0;
  uint32_t result = 0;  // 0 in the request; the serversocket (0 = failed) in the answer
  uint32_t last = 0;
};
// `type` is CLD_MSG_RDP_CONN_REQU or CLD_MSG_RDP_CONN_RESP.
Packet build_rdp_conn(uint16_t type, const MsgIds& ids, const RdpConn& conn);
std::optional<RdpConn> parse_rdp_conn(MsgBytes m);

struct RdpDisconn {
  uint64_t machine = 0;  // the machine at the other end (the requester in the answer)
  uint32_t first = 0;
  uint32_t second = 0;
};
// `type` is CLD_MSG_RDP_DISCONN_REQU or CLD_MSG_RDP_DISCONN_RESP.
Packet build_rdp_disconn(uint16_t type, const MsgIds& ids, const RdpDisconn& disconn);
std::optional<RdpDisconn> parse_rdp_disconn(MsgBytes m);

// CLD_MSG_RDP_DATA: header user id = the receiving side's tunnel identifier,
// header machine id = the receiving machine. Empty Packet for more than kRdpDataMax bytes.
Packet build_rdp_data(uint32_t tunnel, uint64_t machine, uint32_t seq, ByteView data);
struct RdpData {
  uint32_t tunnel = 0;
  uint64_t machine = 0;
  uint32_t seq = 0;
  ByteView data;
};
std::optional<RdpData> parse_rdp_data(MsgBytes m);

// CLD_MSG_RDP_DATA_ACK: header ids name the tunnel and machine that sent the data.
Packet build_rdp_data_ack(uint32_t tunnel, uint64_t machine, uint32_t next);
struct RdpDataAck {
  uint32_t tunnel = 0;
  uint64_t machine = 0;
  uint32_t next = 0;
};
std::optional<RdpDataAck> parse_rdp_data_ack(MsgBytes m);

}  // namespace zc::protocol
