// QR-code and one-time-code login messages.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/msg_common.h"

namespace zc::protocol {

namespace get_qrcode_requ {
inline constexpr size_t kClientType = 20;
inline constexpr size_t kNotLoggedIn = 22;  // u8: 1 when not logged in
// Fields are packed without padding, so the size may be odd.
inline constexpr size_t kSize = 23;
}  // namespace get_qrcode_requ
namespace get_qrcode_resp {
inline constexpr size_t kQrId = 20;
inline constexpr size_t kEcho = 24;
// The echo ends at 24 and byte 25 belongs to no field declared here; 26 + 40 gives the size 66.
inline constexpr size_t kCode = 26;  // 40 bytes
inline constexpr size_t kSize = 66;
}  // namespace get_qrcode_resp
namespace verify_qrcode_requ {
inline constexpr size_t kClientType = 20;
// The u32 fields at 22, 26 and 30 are not 4-byte aligned, so a plain struct laid over the bytes
// would not match.
inline constexpr size_t kExtra0 = 22;
inline constexpr size_t kExtra1 = 26;
inline constexpr size_t kQrId = 30;
inline constexpr size_t kFlag1 = 34;
inline constexpr size_t kFlag2 = 35;
inline constexpr size_t kCode = 36;
// The gaps between offsets are the text widths: 40 bytes of code from 36, 9 from 76 and 50 from
// 85, ending at 135.
inline constexpr size_t kFinger = 76;
inline constexpr size_t kName = 85;
inline constexpr size_t kSize = 135;
}  // namespace verify_qrcode_requ
namespace verify_qrcode_resp {
inline constexpr size_t kResult = 20;
inline constexpr size_t kSize = 21;
}  // namespace verify_qrcode_resp
namespace qrcode_isverified_requ {
inline constexpr size_t kClientType = 20;
inline constexpr size_t kQrId = 22;
inline constexpr size_t kCode = 26;  // 40 bytes
inline constexpr size_t kSize = 66;
}  // namespace qrcode_isverified_requ
namespace qrcode_isverified_resp {
inline constexpr size_t kState = 20;  // 2 = verified
inline constexpr size_t kUserLength = 21;
inline constexpr size_t kPasswordLength = 23;
// Start of the user name, with the password right behind it. The total length varies with both,
// hence no kSize.
inline constexpr size_t kRun = 25;
inline constexpr uint8_t kVerified = 2;
}  // namespace qrcode_isverified_resp

Packet build_get_qrcode_requ(const MsgIds& ids, uint16_t client_type, uint8_t not_logged_in);

// The texts are views: their storage must live until build_verify_qrcode_requ has copied them into
// the packet.
struct VerifyQrcodeRequ {
  uint16_t client_type = 0;
  uint32_t login_extra[2] = {0, 0};
  uint32_t qr_id = 0;
  uint8_t flag1 = 0;
  uint8_t flag2 = 0;
  std::string_view code;
  std::string_view finger;
  std::string_view name;
};
Packet build_verify_qrcode_requ(const MsgIds& ids, const VerifyQrcodeRequ& req);
Packet build_qrcode_isverified_requ(const MsgIds& ids, uint16_t client_type, uint32_t qr_id,
                                    std::string_view code);

struct QrcodeResp {
  uint32_t qr_id = 0;
  uint8_t echo = 0;  // the request's not-logged-in byte
  // Not necessarily zero-terminated, so use it with its size and not as a C string.
  std::array<char, kQrCodeWidth> code{};
};
std::optional<QrcodeResp> parse_get_qrcode_resp(MsgBytes m);

struct VerifyQrcodeResp {
  uint8_t result = 0;
};
std::optional<VerifyQrcodeResp> parse_verify_qrcode_resp(MsgBytes m);

// Check `state` before the texts: in an answer that is not verified both stay empty.
struct QrcodeIsVerifiedResp {
  uint8_t state = 0;
  std::string user;  // read only in a verified answer (state 2)
  std::string password;
};
// An empty optional means the message ended too early. A code not yet verified still gives a
// value, with a state other than 2.
std::optional<QrcodeIsVerifiedResp> parse_qrcode_isverified_resp(MsgBytes m);

}  // namespace zc::protocol
