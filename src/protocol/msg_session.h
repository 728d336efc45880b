// Session and login messages: errors, the dispatcher exchange, login,
// header-only requests, heartbeats and the version check.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/msg_common.h"

namespace zc::protocol {

// ---- layouts ----
namespace error_resp {
inline constexpr size_t kCode = 20;
inline constexpr size_t kSize = 24;
}  // namespace error_resp
namespace cloud_requ {
inline constexpr size_t kSize = login_identity::kEnd;  // 94
}
namespace cloud_resp {
inline constexpr size_t kCount = 24;
inline constexpr size_t kEntries = 26;
inline constexpr size_t kEntrySize = 324;
inline constexpr size_t kEntryHost = 0;  // char[16]
inline constexpr size_t kEntryPort = 16;
}  // namespace cloud_resp
namespace login_requ {
inline constexpr size_t kFinger = 94;
inline constexpr size_t kName = 103;
inline constexpr size_t kSize = 153;
}  // namespace login_requ
namespace heartbeat_requ {
inline constexpr size_t kInfo = 20;  // four u32 in heartbeat order
inline constexpr size_t kSize = 36;
}  // namespace heartbeat_requ
namespace check_version_requ {
inline constexpr size_t kClientType = 20;
inline constexpr size_t kSize = 22;
}  // namespace check_version_requ
namespace check_version_resp {
inline constexpr size_t kVersion = 22;  // four u16
inline constexpr size_t kTextLength = 30;
inline constexpr size_t kText = 34;
}  // namespace check_version_resp

// ---- builders (each returns an empty Packet when new_packet fails) ----

// CLD_MSG_LOGOFF_REQU, CHECK_SETTING_REQU, DOWNLOAD_LOGO_REQU, SERVER_ID_REQU,
// DOWNLOAD_USER_REQU and HEARTBEAT_RESP carry the header only.
Packet build_header_only(uint16_t type, const MsgIds& ids);
Packet build_cloud_requ(const MsgIds& ids, const LoginIdentity& id);
Packet build_login_requ(const MsgIds& ids, const LoginIdentity& id, std::string_view finger,
                        std::string_view name);

// The four set_system_info values a, b, c, d in the order heartbeats carry them.
using SystemInfo = std::array<uint32_t, 4>;
inline SystemInfo heartbeat_order(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return {d, a, c, b};
}
Packet build_heartbeat_requ(const MsgIds& ids, const SystemInfo& info);
// Refreshes a heartbeat built once and sent again and again.
void refresh_heartbeat_requ(Packet& heartbeat, const MsgIds& ids, const SystemInfo& info);
Packet build_check_version_requ(const MsgIds& ids, uint16_t client_type);

// ---- parsers ----
struct ErrorResp {
  uint32_t code = 0;
  uint32_t tunnel = 0;   // header user id: for code 19 the tunnel (0 = all of the machine)
  uint64_t machine = 0;  // header machine id
};
std::optional<ErrorResp> parse_error_resp(MsgBytes m);

struct CloudServer {
  std::string host;
  uint16_t port = 0;
};
std::optional<std::vector<CloudServer>> parse_cloud_resp(MsgBytes m);

struct LoginResp {
  uint32_t user_id = 0;     // header
  uint64_t machine_id = 0;  // header
  UserInfo info;            // all seven texts
};
std::optional<LoginResp> parse_login_resp(MsgBytes m);

// Heartbeats also travel between machines, so the library reads them too.
std::optional<SystemInfo> parse_heartbeat_requ(MsgBytes m);

struct VersionResp {
  std::array<uint16_t, 4> version{};
  std::string text;  // up to its first zero byte
};
std::optional<VersionResp> parse_check_version_resp(MsgBytes m);

}  // namespace zc::protocol
