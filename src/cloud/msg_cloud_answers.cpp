/*
 * Builds the cloud's answers, each as one complete buffer. A builder works out the full size from
 * its contents, new_msg allocates that many zero bytes and writes the header, and the builder then
 * fills in the body from byte 20 at fixed offsets. Lists and length-prefixed texts with 16-bit
 * counts are cut to 65535 before the size is computed, so the size, the count and the data agree.
 * No state is shared between calls, so the builders can be used in any order.
 */
#include "cloud/msg_cloud_answers.h"

#include <algorithm>
#include <limits>

#include "cloud/msg_types.h"
#include "cloud/wire.h"

namespace zc::cloud::cloud_side {

namespace {

// An entry fills only its first 18 bytes, a 16-byte host and a 2-byte port; the other 306 stay
// zero but still count towards the stride.
constexpr size_t kServerEntrySize = 324;
// Two 8-byte ids, a 40-byte name and two 8-byte times make 72.
constexpr size_t kAppListEntrySize = 72;
// An 8-byte id, a 40-byte name, an 8-byte time and a 4-byte file size make 60; the file itself
// lies outside the entry.
constexpr size_t kAppDownloadEntrySize = 60;
constexpr size_t kMaxU16 = std::numeric_limits<uint16_t>::max();

// The length field covers the whole message, header included. Since the buffer starts as zeros, a
// builder can skip bytes and they go out as zero.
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

std::string_view cut(std::string_view s, size_t max) {
  return s.substr(0, std::min(s.size(), max));
}

// The user-information block at 20 with its text run at 42.
Message user_block(uint16_t type, HeaderIds ids, const UserInfoTexts& info, std::string_view user,
                   std::string_view password) {
  // The order here is the wire order of both the lengths and the texts, so changing it changes the
  // format. Cutting comes first because the sum below and the 16-bit lengths must describe the
  // same bytes.
  const std::string_view texts[7] = {cut(info.product, kMaxU16), cut(info.company, kMaxU16),
                                     cut(info.contact, kMaxU16), cut(info.phone, kMaxU16),
                                     cut(info.email, kMaxU16),   cut(user, kMaxU16),
                                     cut(password, kMaxU16)};
  size_t run = 0;
  for (auto t : texts) run += t.size();
  Message m = new_msg(42 + run, type, ids);
  MsgWriter w(m.data(), m.size());
  w.f64(20, info.time);
  // Seven 2-byte lengths from 28 end at 42, where the texts start back to back with no
  // terminators. With a product of 4 bytes and a company of 3, the company starts at 46 and the
  // contact at 49.
  size_t off = 42;
  for (size_t i = 0; i < 7; ++i) {
    w.u16(28 + 2 * i, static_cast<uint16_t>(texts[i].size()));
    w.bytes(off, texts[i].data(), texts[i].size());
    off += texts[i].size();
  }
  return m;
}

}  // namespace

Message build_header_only(uint16_t type, HeaderIds to) { return new_msg(kMsgHeaderSize, type, to); }

Message build_error_resp(HeaderIds ids, uint32_t code) {
  Message m = new_msg(24, CLD_MSG_ERROR_RESP, ids);
  MsgWriter(m.data(), m.size()).u32(20, code);
  return m;
}

// The count sits at 24 and bytes 20 to 23 stay zero. Two servers give 26 + 2 * 324 = 674 bytes,
// the second entry starting at 350.
Message build_cloud_resp(HeaderIds to, const std::vector<ServerEntry>& servers) {
  const size_t n = std::min(servers.size(), kMaxU16);
  Message m = new_msg(26 + n * kServerEntrySize, CLD_MSG_CLOUD_RESP, to);
  MsgWriter w(m.data(), m.size());
  w.u16(24, static_cast<uint16_t>(n));
  for (size_t i = 0; i < n; ++i) {
    const size_t off = 26 + i * kServerEntrySize;
    w.text(off, kAddressTextSize, servers[i].host);
    w.u16(off + kAddressTextSize, servers[i].port);
  }
  return m;
}

// The assigned ids travel in the header alone; the body has no field for them.
Message build_login_resp(HeaderIds assigned, const UserInfoTexts& info, std::string_view user,
                         std::string_view password) {
  return user_block(CLD_MSG_LOGIN_RESP, assigned, info, user, password);
}

// Keeps the login answer's layout, with the user and password lengths written as 0, so one reader
// can handle both bodies.
Message build_download_user_resp(HeaderIds to, const UserInfoTexts& info) {
  return user_block(CLD_MSG_DOWNLOAD_USER_RESP, to, info, {}, {});
}

// Bytes 20 to 27 are left zero; the two times follow at 28 and 36.
Message build_check_setting_resp(HeaderIds to, double logo_time, double user_time) {
  Message m = new_msg(44, CLD_MSG_CHECK_SETTING_RESP, to);
  MsgWriter w(m.data(), m.size());
  w.f64(28, logo_time);
  w.f64(36, user_time);
  return m;
}

Message build_upload_logo_resp(HeaderIds to, double logo_time) {
  Message m = new_msg(28, CLD_MSG_UPLOAD_LOGO_RESP, to);
  MsgWriter(m.data(), m.size()).f64(20, logo_time);
  return m;
}

// The file size is a 32-bit field, so the file is not cut as the 16-bit texts are. A file of 100
// bytes gives a message of 132, and an empty one gives just the 32 fixed bytes with size 0.
Message build_download_logo_resp(HeaderIds to, double logo_time, std::string_view file) {
  Message m = new_msg(32 + file.size(), CLD_MSG_DOWNLOAD_LOGO_RESP, to);
  MsgWriter w(m.data(), m.size());
  w.f64(20, logo_time);
  w.u32(28, static_cast<uint32_t>(file.size()));
  w.bytes(32, file.data(), file.size());
  return m;
}

Message build_upload_user_resp(HeaderIds to, double user_time) {
  Message m = new_msg(28, CLD_MSG_UPLOAD_USER_RESP, to);
  MsgWriter(m.data(), m.size()).f64(20, user_time);
  return m;
}

// Two apps give 22 + 2 * 72 = 166 bytes, with the second entry at 94.
Message build_check_applist_resp(HeaderIds to, const std::vector<AppListEntry>& apps) {
  const size_t n = std::min(apps.size(), kMaxU16);
  Message m = new_msg(22 + n * kAppListEntrySize, CLD_MSG_CHECK_APPLIST_RESP, to);
  MsgWriter w(m.data(), m.size());
  w.u16(20, static_cast<uint16_t>(n));
  for (size_t i = 0; i < n; ++i) {
    const size_t off = 22 + i * kAppListEntrySize;
    w.u64(off, apps[i].app_id);
    w.u64(off + 8, apps[i].server_id);
    w.text(off + 16, kAppNameSize, apps[i].name);
    w.f64(off + 56, apps[i].cfg_time);
    w.f64(off + 64, apps[i].icon_time);
  }
  return m;
}

Message build_upload_app_resp(HeaderIds to, uint32_t kind, uint64_t provisional_id, uint64_t app_id,
                              double cfg_time) {
  Message m = new_msg(48, CLD_MSG_UPLOAD_APP_RESP, to);
  MsgWriter w(m.data(), m.size());
  w.u32(20, kind);
  // Only kind 0 carries the provisional id. Other kinds leave its 8 bytes zero, so app_id and
  // cfg_time keep their offsets.
  if (kind == 0) w.u64(24, provisional_id);
  w.u64(32, app_id);
  w.f64(40, cfg_time);
  return m;
}

Message build_download_applist_resp(HeaderIds to, const std::vector<AppDownload>& apps) {
  const size_t n = std::min(apps.size(), kMaxU16);
  size_t files = 0;
  // Sums only the entries that will be written, so files beyond the count limit take no space.
  for (size_t i = 0; i < n; ++i) files += apps[i].file.size();
  Message m = new_msg(22 + n * kAppDownloadEntrySize + files, CLD_MSG_DOWNLOAD_APPLIST_RESP, to);
  MsgWriter w(m.data(), m.size());
  w.u16(20, static_cast<uint16_t>(n));
  // All table entries come first, then the files in the same order. No file offset is sent, so a
  // reader must add up the sizes: files of 10 and 5 bytes lie at 142 and 152 in a message of 157.
  size_t data = 22 + n * kAppDownloadEntrySize;
  for (size_t i = 0; i < n; ++i) {
    const size_t off = 22 + i * kAppDownloadEntrySize;
    w.u64(off, apps[i].app_id);
    w.text(off + 8, kAppNameSize, apps[i].name);
    w.f64(off + 48, apps[i].cfg_time);
    w.u32(off + 56, static_cast<uint32_t>(apps[i].file.size()));
    w.bytes(data, apps[i].file.data(), apps[i].file.size());
    data += apps[i].file.size();
  }
  return m;
}

Message build_upload_appicon_resp(HeaderIds to, uint64_t app_id, double icon_time) {
  Message m = new_msg(36, CLD_MSG_UPLOAD_APPICON_RESP, to);
  MsgWriter w(m.data(), m.size());
  w.u64(20, app_id);
  w.f64(28, icon_time);
  return m;
}

// The fixed part ends at 40, after the id, the time and a 32-bit size; the icon's bytes fill the
// rest.
Message build_download_appicon_resp(HeaderIds to, uint64_t app_id, double icon_time,
                                    std::string_view file) {
  Message m = new_msg(40 + file.size(), CLD_MSG_DOWNLOAD_APPICON_RESP, to);
  MsgWriter w(m.data(), m.size());
  w.u64(20, app_id);
  w.f64(28, icon_time);
  w.u32(36, static_cast<uint32_t>(file.size()));
  w.bytes(40, file.data(), file.size());
  return m;
}

Message build_server_id_resp(HeaderIds to, const std::vector<uint64_t>& machines) {
  const size_t n = std::min(machines.size(), kMaxU16);
  Message m = new_msg(22 + 8 * n, CLD_MSG_SERVER_ID_RESP, to);
  MsgWriter w(m.data(), m.size());
  w.u16(20, static_cast<uint16_t>(n));
  for (size_t i = 0; i < n; ++i) w.u64(22 + 8 * i, machines[i]);
  return m;
}

// The fields are packed without padding: 9 bytes of finger from 20, 50 of name from 29, the id at
// 79 and the count at 87. Each address adds 18 bytes, so two make 125.
Message build_remote_ipport_resp(HeaderIds to, std::string_view finger, std::string_view name,
                                 uint64_t machine_id, const std::vector<AddressEntry>& addresses) {
  const size_t n = std::min(addresses.size(), kMaxU16);
  Message m = new_msg(89 + n * kAddressEntrySize, CLD_MSG_REMOTE_IPPORT_RESP, to);
  MsgWriter w(m.data(), m.size());
  w.text(20, kFingerSize, finger);
  w.text(29, kMachineNameSize, name);
  w.u64(79, machine_id);
  w.u16(87, static_cast<uint16_t>(n));
  for (size_t i = 0; i < n; ++i) {
    const size_t off = 89 + i * kAddressEntrySize;
    w.text(off, kAddressTextSize, addresses[i].ip);
    w.u16(off + kAddressTextSize, addresses[i].port);
  }
  return m;
}

// The four version numbers fill 22 to 29 and the text's size follows at 30; bytes 20 and 21 stay
// zero.
Message build_check_version_resp(HeaderIds to, const std::array<uint16_t, 4>& version,
                                 std::string_view text) {
  Message m = new_msg(34 + text.size(), CLD_MSG_CHECK_VERSION_RESP, to);
  MsgWriter w(m.data(), m.size());
  for (size_t i = 0; i < 4; ++i) w.u16(22 + 2 * i, version[i]);
  w.u32(30, static_cast<uint32_t>(text.size()));
  w.bytes(34, text.data(), text.size());
  return m;
}

// Byte 25 is left zero between the echo and the code, whose 40 bytes end the message at 66.
Message build_get_qrcode_resp(HeaderIds to, uint32_t qr_id, uint8_t echo, std::string_view code) {
  Message m = new_msg(66, CLD_MSG_GET_QRCODE_RESP, to);
  MsgWriter w(m.data(), m.size());
  w.u32(20, qr_id);
  w.u8(24, echo);
  w.text(26, kQrCodeSize, code);
  return m;
}

Message build_verify_qrcode_resp(HeaderIds to, uint8_t result) {
  Message m = new_msg(21, CLD_MSG_VERIFY_QRCODE_RESP, to);
  MsgWriter(m.data(), m.size()).u8(20, result);
  return m;
}

Message build_qrcode_isverified_resp(HeaderIds to, uint8_t state, std::string_view user,
                                     std::string_view password) {
  // The parameters themselves are replaced by their cut forms, so every later size and copy uses
  // the same lengths. A user of 5 bytes and a password of 6 put the password at 30 and end the
  // message at 36.
  user = cut(user, kMaxU16);
  password = cut(password, kMaxU16);
  Message m = new_msg(25 + user.size() + password.size(), CLD_MSG_QRCODE_ISVERIFIED_RESP, to);
  MsgWriter w(m.data(), m.size());
  w.u8(20, state);
  w.u16(21, static_cast<uint16_t>(user.size()));
  w.u16(23, static_cast<uint16_t>(password.size()));
  w.bytes(25, user.data(), user.size());
  w.bytes(25 + user.size(), password.data(), password.size());
  return m;
}

// The account block is copied byte for byte behind the three ids, giving a fixed size of 44 + 152
// = 196.
Message build_realapp_by_app_resp(HeaderIds to, uint64_t asked_id, uint64_t real_id,
                                  uint64_t machine_id, const AccountConfigBytes& account) {
  Message m = new_msg(44 + kAccountConfigSize, CLD_MSG_REALAPP_BY_APP_RESP, to);
  MsgWriter w(m.data(), m.size());
  w.u64(20, asked_id);
  w.u64(28, real_id);
  w.u64(36, machine_id);
  w.bytes(44, account.data(), account.size());
  return m;
}

Message build_trans_server_resp(HeaderIds to, std::string_view host, uint16_t port) {
  Message m = new_msg(40, CLD_MSG_TRANS_SERVER_RESP, to);
  MsgWriter w(m.data(), m.size());
  w.text(22, kAddressTextSize, host);
  w.u16(38, port);
  return m;
}

}  // namespace zc::cloud::cloud_side
