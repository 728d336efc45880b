/*
 * Builds the user log report in one block sized for its fields and data.
 */
#include "protocol/msg_userlog.h"

#include "protocol/msg_types.h"

namespace zc::protocol {

Packet build_user_log_requ(const MsgIds& ids, const UserLog& log) {
  using namespace user_log_requ;
  // The length travels in 16 bits, so 70000 data bytes are cut to 65535.
  const size_t n = log.data.size() < 0xFFFF ? log.data.size() : 0xFFFF;
  // The last byte is the zero after the data, already cleared by the allocation: 5 data bytes make
  // 36 + 5 + 1 = 42.
  Packet p = new_packet(kData + n + 1, CLD_MSG_USER_LOG_REQU, ids);
  if (!p) return p;
  MsgWriter w = p.writer();
  w.u16(kKind, log.kind);
  w.u16(kClientType, log.client_type);
  w.u16(kCode, log.code);
  w.u32(kValue1, log.value1);
  w.u32(kValue2, log.value2);
  w.u16(kDataLength, static_cast<uint16_t>(n));
  w.bytes(kData, log.data.data(), n);
  return p;
}

}  // namespace zc::protocol
