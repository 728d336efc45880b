// Settings, logo and user-information messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "protocol/msg_common.h"

namespace zc::protocol {

namespace check_setting_resp {
inline constexpr size_t kLogoTime = 28;
inline constexpr size_t kUserTime = 36;
inline constexpr size_t kSize = 44;
}  // namespace check_setting_resp
namespace upload_logo_requ {
inline constexpr size_t kFileSize = 20;
inline constexpr size_t kFile = 24;  // then one zero byte
}  // namespace upload_logo_requ
namespace upload_logo_resp {
inline constexpr size_t kLogoTime = 20;
inline constexpr size_t kSize = 28;
}  // namespace upload_logo_resp
namespace download_logo_resp {
inline constexpr size_t kLogoTime = 20;
inline constexpr size_t kFileSize = 28;
inline constexpr size_t kFile = 32;
}  // namespace download_logo_resp
namespace upload_user_requ {
inline constexpr size_t kLengths = 20;  // five u16: product, company, contact, phone, email
inline constexpr size_t kRun = 30;      // then one zero byte
}  // namespace upload_user_requ
namespace upload_user_resp {
inline constexpr size_t kUserTime = 20;
inline constexpr size_t kSize = 28;
}  // namespace upload_user_resp

// The file bytes go into the message whole; the caller read the file.
Packet build_upload_logo_requ(const MsgIds& ids, ByteView file);

struct UserTexts {
  std::string_view product, company, contact, phone, email;
};
Packet build_upload_user_requ(const MsgIds& ids, const UserTexts& texts);

struct CheckSettingResp {
  double logo_time = 0;
  double user_time = 0;
};
std::optional<CheckSettingResp> parse_check_setting_resp(MsgBytes m);

struct TimeResp {
  double time = 0;
};
// CLD_MSG_UPLOAD_LOGO_RESP: the new logo time.
std::optional<TimeResp> parse_upload_logo_resp(MsgBytes m);
// CLD_MSG_UPLOAD_USER_RESP: the new user-information time.
std::optional<TimeResp> parse_upload_user_resp(MsgBytes m);

struct DownloadLogoResp {
  double logo_time = 0;
  ByteView file;
};
std::optional<DownloadLogoResp> parse_download_logo_resp(MsgBytes m);

// The block's time and five texts; the user name and password are not read.
std::optional<UserInfo> parse_download_user_resp(MsgBytes m);

}  // namespace zc::protocol
