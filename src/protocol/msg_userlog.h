// The user log report.
#pragma once

#include <cstdint>

#include "protocol/msg_common.h"

namespace zc::protocol {

namespace user_log_requ {
inline constexpr size_t kKind = 20;
inline constexpr size_t kClientType = 22;
inline constexpr size_t kCode = 24;
inline constexpr size_t kValue1 = 26;
inline constexpr size_t kValue2 = 30;
inline constexpr size_t kDataLength = 34;
inline constexpr size_t kData = 36;  // then one zero byte
}  // namespace user_log_requ

struct UserLog {
  uint16_t kind = 0;
  uint16_t client_type = 0;
  uint16_t code = 0;
  uint32_t value1 = 0;
  uint32_t value2 = 0;
  ByteView data;  // at most 65535 bytes are sent
};
Packet build_user_log_requ(const MsgIds& ids, const UserLog& log);

}  // namespace zc::protocol
