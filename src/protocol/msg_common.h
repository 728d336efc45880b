// Pieces shared by several messages: the address entry, the account
// configuration, the user-information block and the login identity block.
//
// Every parser of the catalogue takes a whole message and returns its fields,
// or nothing when the message is too short for them (counts and lengths that
// point past the end make it short). Views in a parsed result point into the
// message and live as long as it does. Parsers do not check the type: the
// dispatch chose them by it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/packet.h"
#include "protocol/wire.h"
#include "zelkoraconn.h"

namespace zc::protocol {

inline constexpr size_t kPayload = kMsgHeaderSize;  // every payload starts here

// Text widths of the fields the builders cut texts to.
inline constexpr size_t kUserWidth = 32;
inline constexpr size_t kPasswordWidth = 32;
inline constexpr size_t kFingerWidth = 9;
inline constexpr size_t kNameWidth = 50;
inline constexpr size_t kQrCodeWidth = 40;
inline constexpr size_t kAppNameWidth = 40;
inline constexpr size_t kIpTextWidth = 16;

// Address entry, 18 bytes: char[16] dotted IPv4 text, u16 UDP port.
namespace address_entry {
inline constexpr size_t kIp = 0;
inline constexpr size_t kPort = 16;
inline constexpr size_t kSize = 18;
}  // namespace address_entry

struct AddressEntry {
  std::string ip;
  uint16_t port = 0;
};
AddressEntry read_address(MsgReader& r, size_t off);
void write_address(MsgWriter& w, size_t off, std::string_view ip, uint16_t port);

// AccountConfig, 152 bytes: u16 SameAccount, char[50] AccountName, char[100] AccountPass.
namespace account_config {
inline constexpr size_t kSameAccount = 0;
inline constexpr size_t kName = 2;
inline constexpr size_t kAccountNameWidth = 50;
inline constexpr size_t kPass = 52;
inline constexpr size_t kAccountPassWidth = 100;
inline constexpr size_t kSize = 152;
}  // namespace account_config

AccountConfig read_account_config(MsgReader& r, size_t off);
void write_account_config(MsgWriter& w, size_t off, const AccountConfig& config);

// User-information block (CLD_MSG_LOGIN_RESP, CLD_MSG_DOWNLOAD_USER_RESP).
namespace user_info {
inline constexpr size_t kTime = 20;
inline constexpr size_t kLengths = 28;  // five u16: product, company, contact, phone, email
inline constexpr size_t kUserLength = 38;
inline constexpr size_t kPasswordLength = 40;
inline constexpr size_t kRun = 42;
}  // namespace user_info

struct UserInfo {
  double time = 0;
  std::string product, company, contact, phone, email;
  std::string user, password;  // only CLD_MSG_LOGIN_RESP carries them
};
// Reads the block; `with_login` reads the user name and password too. False when short.
bool read_user_info(MsgReader& r, bool with_login, UserInfo* out);
// The message size of a block holding `info`, and its writer (for the answering side).
size_t user_info_size(const UserInfo& info, bool with_login);
void write_user_info(MsgWriter& w, const UserInfo& info, bool with_login);

// Login identity block (CLD_MSG_CLOUD_REQU, CLD_MSG_LOGIN_REQU).
namespace login_identity {
inline constexpr size_t kClientType = 20;
inline constexpr size_t kExtra0 = 22;
inline constexpr size_t kExtra1 = 26;
inline constexpr size_t kUser = 30;
inline constexpr size_t kPassword = 62;
inline constexpr size_t kEnd = 94;
}  // namespace login_identity

struct LoginIdentity {
  uint16_t client_type = 0;
  uint32_t login_extra[2] = {0, 0};
  std::string_view user;
  std::string_view password;
};
void write_login_identity(MsgWriter& w, const LoginIdentity& id);

// A text of a text run has a u16 length: longer texts are cut to it.
inline constexpr size_t kMaxRunText = 0xFFFF;
size_t run_length(std::string_view s);

// A text cut to `width` bytes, as every builder cuts texts to their fields.
inline std::string_view cut(std::string_view s, size_t width) { return s.substr(0, width); }

// The reader of a whole message.
inline MsgReader reader_of(MsgBytes m) { return {m.data(), m.size()}; }

// `count` raw bytes of the message (a file); empty and the reader short when out of range.
inline ByteView read_view(MsgReader& r, size_t off, size_t count) {
  const std::string_view b = r.bytes(off, count);
  return {reinterpret_cast<const uint8_t*>(b.data()), b.size()};
}

// Returns `value` when the reader stayed inside the message, nothing otherwise.
template <class T>
std::optional<T> if_whole(const MsgReader& r, T value) {
  if (!r.ok()) return std::nullopt;
  return value;
}

}  // namespace zc::protocol
