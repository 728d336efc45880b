// Cloud side of the catalogue: bounds-checked parsers for the requests the
// library sends. Each returns nothing when the message is not of its type or
// is too short for the fields it reads; counts and lengths that point past the
// end make it short. Bytes after the fields read are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protocol/msg_cloud_types.h"
#include "protocol/wire.h"

namespace zc::protocol::cloud_side {

using MsgBytes = std::span<const uint8_t>;

// The header of any message, or nothing when shorter than 20 bytes or with a wrong flag.
std::optional<MsgHeader> parse_header(MsgBytes msg);

// CLD_MSG_CLOUD_REQU (identity only) and CLD_MSG_LOGIN_REQU (with finger and name).
struct LoginRequ {
  uint16_t client_type = 0;
  uint32_t extra[2] = {0, 0};
  std::string user, password;
  std::string finger, name;
};
std::optional<LoginRequ> parse_cloud_requ(MsgBytes msg);
std::optional<LoginRequ> parse_login_requ(MsgBytes msg);

struct VerifyQrcodeRequ {
  uint16_t client_type = 0;
  uint32_t extra[2] = {0, 0};
  uint32_t qr_id = 0;
  uint8_t flag1 = 0, flag2 = 0;
  std::string code, finger, name;
};
std::optional<VerifyQrcodeRequ> parse_verify_qrcode_requ(MsgBytes msg);

struct QrcodeIsverifiedRequ {
  uint16_t client_type = 0;
  uint32_t qr_id = 0;
  std::string code;
};
std::optional<QrcodeIsverifiedRequ> parse_qrcode_isverified_requ(MsgBytes msg);

struct GetQrcodeRequ {
  uint16_t client_type = 0;
  uint8_t not_logged_in = 0;  // echoed in the answer
};
std::optional<GetQrcodeRequ> parse_get_qrcode_requ(MsgBytes msg);

struct PostIpportRequ {
  uint16_t client_type = 0;
  std::vector<AddressEntry> addresses;
};
std::optional<PostIpportRequ> parse_post_ipport_requ(MsgBytes msg);

struct RemoteIpportRequ {
  uint16_t client_type = 0;
  uint64_t machine_id = 0;
};
std::optional<RemoteIpportRequ> parse_remote_ipport_requ(MsgBytes msg);

// The four system-information words in wire order.
std::optional<std::array<uint32_t, 4>> parse_heartbeat_requ(MsgBytes msg);

// CLD_MSG_CHECK_VERSION_REQU and CLD_MSG_CHECK_APPLIST_REQU: the client type.
std::optional<uint16_t> parse_check_version_requ(MsgBytes msg);
std::optional<uint16_t> parse_check_applist_requ(MsgBytes msg);

// CLD_MSG_UPLOAD_LOGO_REQU: the file bytes.
std::optional<std::string> parse_upload_logo_requ(MsgBytes msg);

std::optional<UserInfoTexts> parse_upload_user_requ(MsgBytes msg);  // time left 0

struct UploadAppRequ {
  uint32_t kind = 0;  // 0 new, 1 changed settings, 2 deleted
  uint64_t app_id = 0;
  std::string name;
  std::string file;
};
std::optional<UploadAppRequ> parse_upload_app_requ(MsgBytes msg);

std::optional<std::vector<uint64_t>> parse_download_applist_requ(MsgBytes msg);

struct UploadAppiconRequ {
  uint64_t app_id = 0;
  std::string file;
};
std::optional<UploadAppiconRequ> parse_upload_appicon_requ(MsgBytes msg);

std::optional<uint64_t> parse_download_appicon_requ(MsgBytes msg);
std::optional<uint64_t> parse_realapp_by_app_requ(MsgBytes msg);
std::optional<AccountConfigBytes> parse_post_account_cfg_requ(MsgBytes msg);
std::optional<uint16_t> parse_trans_server_requ(MsgBytes msg);

struct UserLogRequ {
  uint16_t kind = 0, client_type = 0, code = 0;
  uint32_t value1 = 0, value2 = 0;
  std::string data;
};
std::optional<UserLogRequ> parse_user_log_requ(MsgBytes msg);

// The machine a tunnel message (CLD_MSG_RDP_*) is addressed to, by the same
// rules as the library's relay key; nothing for other types or short messages.
std::optional<uint64_t> tunnel_destination(MsgBytes msg);

}  // namespace zc::protocol::cloud_side
