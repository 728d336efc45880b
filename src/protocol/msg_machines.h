// Addresses, machines and accounts: the local address list, the account's
// server-side machines, a machine's addresses, the application-to-server
// lookup, the account configuration and the transfer-server address.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protocol/msg_common.h"

namespace zc::protocol {

namespace post_ipport_requ {
inline constexpr size_t kClientType = 20;
inline constexpr size_t kCount = 22;
inline constexpr size_t kEntries = 24;  // address entries
}  // namespace post_ipport_requ
namespace server_id_resp {
inline constexpr size_t kCount = 20;
inline constexpr size_t kIds = 22;  // u64 each
}  // namespace server_id_resp
namespace remote_ipport_requ {
inline constexpr size_t kClientType = 20;
inline constexpr size_t kMachine = 22;
inline constexpr size_t kSize = 30;
}  // namespace remote_ipport_requ
namespace remote_ipport_resp {
inline constexpr size_t kFinger = 20;  // char[9]
inline constexpr size_t kName = 29;    // char[50]
inline constexpr size_t kMachine = 79;
inline constexpr size_t kCount = 87;
inline constexpr size_t kEntries = 89;  // address entries
}  // namespace remote_ipport_resp
namespace realapp_by_app_requ {
inline constexpr size_t kAppId = 20;
inline constexpr size_t kSize = 28;
}  // namespace realapp_by_app_requ
namespace realapp_by_app_resp {
inline constexpr size_t kAppId = 20;
inline constexpr size_t kRealAppId = 28;
inline constexpr size_t kServer = 36;
inline constexpr size_t kAccount = 44;  // AccountConfig
inline constexpr size_t kSize = 196;
}  // namespace realapp_by_app_resp
namespace post_account_cfg_requ {
inline constexpr size_t kAccount = 20;
inline constexpr size_t kSize = 172;
}  // namespace post_account_cfg_requ
namespace trans_server_requ {
inline constexpr size_t kServerId = 20;
inline constexpr size_t kSize = 22;
}  // namespace trans_server_requ
namespace trans_server_resp {
inline constexpr size_t kHost = 22;  // char[16]
inline constexpr size_t kPort = 38;
inline constexpr size_t kSize = 40;
}  // namespace trans_server_resp

// Each address is a text of at most 16 bytes (the host's fixed entries); every
// entry carries `port`. At most 65535 entries go into one message.
Packet build_post_ipport_requ(const MsgIds& ids, uint16_t client_type,
                              const char (*addresses)[kIpTextWidth], size_t count, uint16_t port);
// The same from whole entries, each with its own port.
Packet build_post_ipport_requ(const MsgIds& ids, uint16_t client_type,
                              const std::vector<AddressEntry>& entries);
Packet build_remote_ipport_requ(const MsgIds& ids, uint16_t client_type, uint64_t machine);
Packet build_realapp_by_app_requ(const MsgIds& ids, uint64_t app_id);
Packet build_post_account_cfg_requ(const MsgIds& ids, const AccountConfig& config);
Packet build_trans_server_requ(const MsgIds& ids, uint16_t server_id);

std::optional<std::vector<uint64_t>> parse_server_id_resp(MsgBytes m);

struct RemoteIpportResp {
  std::string finger;
  std::string name;
  uint64_t machine = 0;
  std::vector<AddressEntry> addresses;
};
std::optional<RemoteIpportResp> parse_remote_ipport_resp(MsgBytes m);

struct RealAppResp {
  uint64_t app_id = 0;
  uint64_t real_app_id = 0;
  uint64_t server = 0;
  AccountConfig account{};
};
std::optional<RealAppResp> parse_realapp_by_app_resp(MsgBytes m);

struct TransServerResp {
  std::string host;
  uint16_t port = 0;
};
std::optional<TransServerResp> parse_trans_server_resp(MsgBytes m);

}  // namespace zc::protocol
