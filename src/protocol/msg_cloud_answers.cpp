/*
 * Builds the cloud's side of the conversation, the answers that the client's parsers read. Each
 * builder works out the full size first, gets a zero-filled message with its header from new_msg,
 * then writes the body at offsets taken from the catalogue's headers, so both sides share one
 * layout. Lists and 16-bit lengths are clamped before the size is computed, which keeps the count,
 * the entries and the header's length in agreement. The builders share no state and can be called
 * in any order.
 */
#include "protocol/msg_cloud_answers.h"

#include <algorithm>
#include <limits>

#include "protocol/msg_apps.h"
#include "protocol/msg_machines.h"
#include "protocol/msg_qrcode.h"
#include "protocol/msg_session.h"
#include "protocol/msg_settings.h"
#include "protocol/msg_types.h"
#include "protocol/wire.h"

namespace zc::protocol::cloud_side {

namespace {

// The most a 16-bit count or length can hold. Values are clamped to it before they are cast, so
// the casts to uint16_t lose nothing.
constexpr size_t kMaxU16 = std::numeric_limits<uint16_t>::max();

// The size must cover the whole message: it goes into the header as the length, and the receiver
// relies on that to find where the next message begins. The zero fill matters too, as some
// builders leave a field unwritten and count on it reading as 0.
Message new_msg(size_t size, uint16_t type, HeaderIds ids) {
  Message m(size, 0);
  MsgWriter w(m.data(), m.size());
  MsgHeader h;
  h.length = static_cast<uint32_t>(size);
  h.type = type;
  h.user_id = ids.user_id;
  h.machine_id = ids.machine_id;
  write_header(w, h);
  return m;
}

// The user-information block, written by the catalogue's own writer.
Message user_block(uint16_t type, HeaderIds ids, const UserInfoTexts& info, std::string_view user,
                   std::string_view password) {
  UserInfo u;
  u.time = info.time;
  u.product = info.product;
  u.company = info.company;
  u.contact = info.contact;
  u.phone = info.phone;
  u.email = info.email;
  u.user = user;
  u.password = password;
  // The size and the write must get the same texts and the same flag, or the block would not match
  // the message allocated for it.
  Message m = new_msg(user_info_size(u, true), type, ids);
  MsgWriter w(m.data(), m.size());
  write_user_info(w, u, true);
  return m;
}

// An address entry as the catalogue lays it out.
void put_address(MsgWriter& w, size_t off, std::string_view ip, uint16_t port) {
  // Both offsets are relative to the entry, so off is where the entry starts in the message. The
  // text field has a fixed width, which keeps the port in place whatever the address length.
  w.text(off + address_entry::kIp, kAddressTextSize, ip);
  w.u16(off + address_entry::kPort, port);
}

}  // namespace

// The header's length is then the header size itself, the smallest that recv_packet accepts.
Message build_header_only(uint16_t type, HeaderIds to) { return new_msg(kMsgHeaderSize, type, to); }

Message build_error_resp(HeaderIds ids, uint32_t code) {
  Message m = new_msg(error_resp::kSize, CLD_MSG_ERROR_RESP, ids);
  // The temporary writer works directly on the buffer of m, so the value stays after the writer is
  // gone.
  MsgWriter(m.data(), m.size()).u32(error_resp::kCode, code);
  return m;
}

Message build_cloud_resp(HeaderIds to, const std::vector<ServerEntry>& servers) {
  // Servers past the first 65535 are left out; an empty list still makes a whole message with
  // count 0.
  const size_t n = std::min(servers.size(), kMaxU16);
  using namespace cloud_resp;
  Message m = new_msg(kEntries + n * kEntrySize, CLD_MSG_CLOUD_RESP, to);
  MsgWriter w(m.data(), m.size());
  w.u16(kCount, static_cast<uint16_t>(n));
  for (size_t i = 0; i < n; ++i) {
    const size_t off = kEntries + i * kEntrySize;
    w.text(off + kEntryHost, kAddressTextSize, servers[i].host);
    w.u16(off + kEntryPort, servers[i].port);
  }
  return m;
}

// The assigned ids travel only in the header; the block behind it holds the profile texts, the
// user and the password.
Message build_login_resp(HeaderIds assigned, const UserInfoTexts& info, std::string_view user,
                         std::string_view password) {
  return user_block(CLD_MSG_LOGIN_RESP, assigned, info, user, password);
}

// Same block as the login answer, but no account is passed in, so its user and password are empty.
Message build_download_user_resp(HeaderIds to, const UserInfoTexts& info) {
  return user_block(CLD_MSG_DOWNLOAD_USER_RESP, to, info, {}, {});
}

Message build_check_setting_resp(HeaderIds to, double logo_time, double user_time) {
  Message m = new_msg(check_setting_resp::kSize, CLD_MSG_CHECK_SETTING_RESP, to);
  MsgWriter w(m.data(), m.size());
  w.f64(check_setting_resp::kLogoTime, logo_time);
  w.f64(check_setting_resp::kUserTime, user_time);
  return m;
}

Message build_upload_logo_resp(HeaderIds to, double logo_time) {
  Message m = new_msg(upload_logo_resp::kSize, CLD_MSG_UPLOAD_LOGO_RESP, to);
  MsgWriter(m.data(), m.size()).f64(upload_logo_resp::kLogoTime, logo_time);
  return m;
}

Message build_download_logo_resp(HeaderIds to, double logo_time, std::string_view file) {
  using namespace download_logo_resp;
  // Sized to the file exactly, without the extra zero byte that the client's app and icon uploads
  // carry.
  Message m = new_msg(kFile + file.size(), CLD_MSG_DOWNLOAD_LOGO_RESP, to);
  MsgWriter w(m.data(), m.size());
  w.f64(kLogoTime, logo_time);
  w.u32(kFileSize, static_cast<uint32_t>(file.size()));
  w.bytes(kFile, file.data(), file.size());
  return m;
}

Message build_upload_user_resp(HeaderIds to, double user_time) {
  Message m = new_msg(upload_user_resp::kSize, CLD_MSG_UPLOAD_USER_RESP, to);
  MsgWriter(m.data(), m.size()).f64(upload_user_resp::kUserTime, user_time);
  return m;
}

// The counterpart of parse_check_applist_resp. Entries are 72 bytes apart, so the third starts at
// 22 + 2 * 72 = 166 and its name at 182.
Message build_check_applist_resp(HeaderIds to, const std::vector<AppListEntry>& apps) {
  const size_t n = std::min(apps.size(), kMaxU16);
  using namespace check_applist_resp;
  Message m = new_msg(kEntries + n * kEntrySize, CLD_MSG_CHECK_APPLIST_RESP, to);
  MsgWriter w(m.data(), m.size());
  w.u16(kCount, static_cast<uint16_t>(n));
  for (size_t i = 0; i < n; ++i) {
    const size_t off = kEntries + i * kEntrySize;
    w.u64(off + kEntryAppId, apps[i].app_id);
    // What this side calls server_id is what the client's parser stores as server.
    w.u64(off + kEntryServer, apps[i].server_id);
    // The width must stay within the 40 bytes between the name at 16 and the settings time at 56.
    w.text(off + kEntryName, kAppNameSize, apps[i].name);
    w.f64(off + kEntryCfgTime, apps[i].cfg_time);
    w.f64(off + kEntryIconTime, apps[i].icon_time);
  }
  return m;
}

Message build_upload_app_resp(HeaderIds to, uint32_t kind, uint64_t provisional_id, uint64_t app_id,
                              double cfg_time) {
  using namespace upload_app_resp;
  Message m = new_msg(kSize, CLD_MSG_UPLOAD_APP_RESP, to);
  MsgWriter w(m.data(), m.size());
  w.u32(kKind, kind);
  // For the other kinds the field stays 0 from new_msg; the client reads it whatever the kind.
  if (kind == kUploadAppNew) w.u64(kProvisionalId, provisional_id);
  w.u64(kAppId, app_id);
  w.f64(kCfgTime, cfg_time);
  return m;
}

Message build_download_applist_resp(HeaderIds to, const std::vector<AppDownload>& apps) {
  const size_t n = std::min(apps.size(), kMaxU16);
  size_t files = 0;
  // Adds up only the files of the entries that are sent, so the total matches what the loop below
  // writes.
  for (size_t i = 0; i < n; ++i) files += apps[i].file.size();
  using namespace download_applist_resp;
  Message m = new_msg(kEntries + n * kEntrySize + files, CLD_MSG_DOWNLOAD_APPLIST_RESP, to);
  MsgWriter w(m.data(), m.size());
  w.u16(kCount, static_cast<uint16_t>(n));
  // Entries carry a file size but no offset, so the files must follow in entry order for the
  // parser to find them by adding sizes. Files of 100 and 50 bytes start at 142 and 242, and the
  // message ends at 292.
  size_t data = kEntries + n * kEntrySize;
  for (size_t i = 0; i < n; ++i) {
    const size_t off = kEntries + i * kEntrySize;
    w.u64(off + kEntryAppId, apps[i].app_id);
    w.text(off + kEntryName, kAppNameSize, apps[i].name);
    w.f64(off + kEntryCfgTime, apps[i].cfg_time);
    w.u32(off + kEntryFileSize, static_cast<uint32_t>(apps[i].file.size()));
    w.bytes(data, apps[i].file.data(), apps[i].file.size());
    data += apps[i].file.size();
  }
  return m;
}

Message build_upload_appicon_resp(HeaderIds to, uint64_t app_id, double icon_time) {
  Message m = new_msg(upload_appicon_resp::kSize, CLD_MSG_UPLOAD_APPICON_RESP, to);
  MsgWriter w(m.data(), m.size());
  w.u64(upload_appicon_resp::kAppId, app_id);
  w.f64(upload_appicon_resp::kIconTime, icon_time);
  return m;
}

Message build_download_appicon_resp(HeaderIds to, uint64_t app_id, double icon_time,
                                    std::string_view file) {
  using namespace download_appicon_resp;
  // A 500-byte icon makes a message of 40 + 500 = 540 bytes.
  Message m = new_msg(kFile + file.size(), CLD_MSG_DOWNLOAD_APPICON_RESP, to);
  MsgWriter w(m.data(), m.size());
  w.u64(kAppId, app_id);
  w.f64(kIconTime, icon_time);
  w.u32(kFileSize, static_cast<uint32_t>(file.size()));
  w.bytes(kFile, file.data(), file.size());
  return m;
}

Message build_server_id_resp(HeaderIds to, const std::vector<uint64_t>& machines) {
  const size_t n = std::min(machines.size(), kMaxU16);
  using namespace server_id_resp;
  Message m = new_msg(kIds + 8 * n, CLD_MSG_SERVER_ID_RESP, to);
  MsgWriter w(m.data(), m.size());
  w.u16(kCount, static_cast<uint16_t>(n));
  // Ids are packed 8 bytes apart with nothing between them, so the message ends right after the
  // last one.
  for (size_t i = 0; i < n; ++i) w.u64(kIds + 8 * i, machines[i]);
  return m;
}

Message build_remote_ipport_resp(HeaderIds to, std::string_view finger, std::string_view name,
                                 uint64_t machine_id, const std::vector<AddressEntry>& addresses) {
  const size_t n = std::min(addresses.size(), kMaxU16);
  using namespace remote_ipport_resp;
  Message m = new_msg(kEntries + n * kAddressEntrySize, CLD_MSG_REMOTE_IPPORT_RESP, to);
  MsgWriter w(m.data(), m.size());
  w.text(kFinger, kFingerSize, finger);
  w.text(kName, kMachineNameSize, name);
  // This id is part of the body and is independent of the machine id that the header takes from
  // the argument to.
  w.u64(kMachine, machine_id);
  w.u16(kCount, static_cast<uint16_t>(n));
  for (size_t i = 0; i < n; ++i)
    put_address(w, kEntries + i * kAddressEntrySize, addresses[i].ip, addresses[i].port);
  return m;
}

Message build_check_version_resp(HeaderIds to, const std::array<uint16_t, 4>& version,
                                 std::string_view text) {
  using namespace check_version_resp;
  Message m = new_msg(kText + text.size(), CLD_MSG_CHECK_VERSION_RESP, to);
  MsgWriter w(m.data(), m.size());
  // The four parts go out in array order, 2 bytes each: for {1, 2, 3, 4} the 3 lands at kVersion +
  // 4.
  for (size_t i = 0; i < 4; ++i) w.u16(kVersion + 2 * i, version[i]);
  // The text has no terminator, so the receiver needs this length to know where it ends.
  w.u32(kTextLength, static_cast<uint32_t>(text.size()));
  w.bytes(kText, text.data(), text.size());
  return m;
}

Message build_get_qrcode_resp(HeaderIds to, uint32_t qr_id, uint8_t echo, std::string_view code) {
  using namespace get_qrcode_resp;
  Message m = new_msg(kSize, CLD_MSG_GET_QRCODE_RESP, to);
  MsgWriter w(m.data(), m.size());
  w.u32(kQrId, qr_id);
  w.u8(kEcho, echo);
  // The code sits in a field of fixed width, which is why the message size doesn't depend on it.
  w.text(kCode, kQrCodeSize, code);
  return m;
}

Message build_verify_qrcode_resp(HeaderIds to, uint8_t result) {
  Message m = new_msg(verify_qrcode_resp::kSize, CLD_MSG_VERIFY_QRCODE_RESP, to);
  MsgWriter(m.data(), m.size()).u8(verify_qrcode_resp::kResult, result);
  return m;
}

Message build_qrcode_isverified_resp(HeaderIds to, uint8_t state, std::string_view user,
                                     std::string_view password) {
  // Both texts are cut before the size is computed, so the two length fields, the allocation and
  // the copied bytes all agree.
  user = cut(user, kMaxU16);
  password = cut(password, kMaxU16);
  using namespace qrcode_isverified_resp;
  Message m = new_msg(kRun + user.size() + password.size(), CLD_MSG_QRCODE_ISVERIFIED_RESP, to);
  MsgWriter w(m.data(), m.size());
  w.u8(kState, state);
  w.u16(kUserLength, static_cast<uint16_t>(user.size()));
  w.u16(kPasswordLength, static_cast<uint16_t>(password.size()));
  w.bytes(kRun, user.data(), user.size());
  // Nothing separates the two texts; the user length marks where the password begins. A 5-byte
  // user and an 8-byte password put the password at kRun + 5 and end the message at kRun + 13.
  w.bytes(kRun + user.size(), password.data(), password.size());
  return m;
}

Message build_realapp_by_app_resp(HeaderIds to, uint64_t asked_id, uint64_t real_id,
                                  uint64_t machine_id, const AccountConfigBytes& account) {
  using namespace realapp_by_app_resp;
  Message m = new_msg(kSize, CLD_MSG_REALAPP_BY_APP_RESP, to);
  MsgWriter w(m.data(), m.size());
  // The id from the question goes back beside the real one, so the answer shows which application
  // it is about.
  w.u64(kAppId, asked_id);
  w.u64(kRealAppId, real_id);
  w.u64(kServer, machine_id);
  // Copied as raw bytes at the array's own size, which must fit between kAccount and the end of
  // the message.
  w.bytes(kAccount, account.data(), account.size());
  return m;
}

Message build_trans_server_resp(HeaderIds to, std::string_view host, uint16_t port) {
  Message m = new_msg(trans_server_resp::kSize, CLD_MSG_TRANS_SERVER_RESP, to);
  MsgWriter w(m.data(), m.size());
  // The host field has a fixed width, so the port keeps its offset for any host name.
  w.text(trans_server_resp::kHost, kAddressTextSize, host);
  w.u16(trans_server_resp::kPort, port);
  return m;
}

}  // namespace zc::protocol::cloud_side
