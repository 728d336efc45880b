/*
 * Turns received bytes into typed requests. A parser for one message type checks the flag and type
 * through typed(), reads fields at fixed offsets and normally ends in done(), which looks once at
 * whether the reader failed along the way. Single reads therefore go unchecked, and their values
 * must not be used for anything lasting before that test. An empty result is the only sign of
 * failure and does not tell a wrong type from a message that is too short.
 */
#include "cloud/msg_cloud_requests.h"

#include "cloud/msg_tunnel.h"
#include "cloud/msg_types.h"

namespace zc::cloud::cloud_side {

namespace {

// A reader over a message of the given type, or nothing.
std::optional<MsgReader> typed(MsgBytes msg, uint16_t type) {
  // The reader's state is tested before the flag and type, because header fields taken from too
  // short a message mean nothing.
  MsgReader r(msg.data(), msg.size());
  const MsgHeader h = read_header(r);
  if (!r.ok() || h.flag != cld_msg_header_flag || h.type != type) return std::nullopt;
  return r;
}

// The reader must be passed by reference. In done(*r, r->u16(20)) the read happens while the
// arguments are made, and the reference lets the test below see a failure of that very read.
template <class T>
std::optional<T> done(const MsgReader& r, T value) {
  if (!r.ok()) return std::nullopt;
  return value;
}

// The prefix shared by the cloud and login requests: a 32-byte user from 30 and a 32-byte password
// from 62, ending at 94. It does not check the reader, so the caller has to.
LoginRequ read_identity(MsgReader& r) {
  LoginRequ q;
  q.client_type = r.u16(20);
  q.extra[0] = r.u32(22);
  q.extra[1] = r.u32(26);
  q.user = r.text(30, kUserTextSize);
  q.password = r.text(62, kUserTextSize);
  return q;
}

std::optional<uint16_t> client_type_only(MsgBytes msg, uint16_t type) {
  auto r = typed(msg, type);
  if (!r) return std::nullopt;
  return done(*r, r->u16(20));
}

std::optional<uint64_t> u64_at_20(MsgBytes msg, uint16_t type) {
  auto r = typed(msg, type);
  if (!r) return std::nullopt;
  return done(*r, r->u64(20));
}

// A u32 size at `size_off` followed by that many bytes at `data_off`.
std::string sized_file(MsgReader& r, size_t size_off, size_t data_off) {
  // The size is the sender's claim and may exceed the message. The result counts only once the
  // caller has passed it through done().
  const uint32_t size = r.u32(size_off);
  return std::string(r.bytes(data_off, size));
}

}  // namespace

// Accepts any type, for a caller that must read the type before it can choose a parser.
std::optional<MsgHeader> parse_header(MsgBytes msg) {
  MsgReader r(msg.data(), msg.size());
  const MsgHeader h = read_header(r);
  if (!r.ok() || h.flag != cld_msg_header_flag) return std::nullopt;
  return h;
}

std::optional<LoginRequ> parse_cloud_requ(MsgBytes msg) {
  auto r = typed(msg, CLD_MSG_CLOUD_REQU);
  if (!r) return std::nullopt;
  return done(*r, read_identity(*r));
}

// Continues where the shared identity ends: the finger's 9 bytes from 94, then the name's 50 from
// 103, so a full request takes 153 bytes.
std::optional<LoginRequ> parse_login_requ(MsgBytes msg) {
  auto r = typed(msg, CLD_MSG_LOGIN_REQU);
  if (!r) return std::nullopt;
  LoginRequ q = read_identity(*r);
  q.finger = r->text(94, kFingerSize);
  q.name = r->text(103, kMachineNameSize);
  return done(*r, std::move(q));
}

// Matches the identity layout only up to byte 29. The id and two flag bytes come next, then the
// code at 36, the finger at 76 and the name at 85, ending at 135.
std::optional<VerifyQrcodeRequ> parse_verify_qrcode_requ(MsgBytes msg) {
  auto r = typed(msg, CLD_MSG_VERIFY_QRCODE_REQU);
  if (!r) return std::nullopt;
  VerifyQrcodeRequ q;
  q.client_type = r->u16(20);
  q.extra[0] = r->u32(22);
  q.extra[1] = r->u32(26);
  q.qr_id = r->u32(30);
  q.flag1 = r->u8(34);
  q.flag2 = r->u8(35);
  q.code = r->text(36, kQrCodeSize);
  q.finger = r->text(76, kFingerSize);
  q.name = r->text(85, kMachineNameSize);
  return done(*r, std::move(q));
}

std::optional<QrcodeIsverifiedRequ> parse_qrcode_isverified_requ(MsgBytes msg) {
  auto r = typed(msg, CLD_MSG_QRCODE_ISVERIFIED_REQU);
  if (!r) return std::nullopt;
  QrcodeIsverifiedRequ q;
  q.client_type = r->u16(20);
  q.qr_id = r->u32(22);
  q.code = r->text(26, kQrCodeSize);
  return done(*r, std::move(q));
}

std::optional<GetQrcodeRequ> parse_get_qrcode_requ(MsgBytes msg) {
  auto r = typed(msg, CLD_MSG_GET_QRCODE_REQU);
  if (!r) return std::nullopt;
  GetQrcodeRequ q;
  q.client_type = r->u16(20);
  q.not_logged_in = r->u8(22);
  return done(*r, q);
}

std::optional<PostIpportRequ> parse_post_ipport_requ(MsgBytes msg) {
  auto r = typed(msg, CLD_MSG_POST_IPPORT_REQU);
  if (!r) return std::nullopt;
  PostIpportRequ q;
  q.client_type = r->u16(20);
  const uint16_t n = r->u16(22);
  // The whole list is checked before the loop, so a count of 65535 in a short message is refused
  // without building entries. Two addresses need 24 + 2 * 18 = 60 bytes; a count of 0 gives an
  // empty list.
  if (!r->need(24, size_t{n} * kAddressEntrySize)) return std::nullopt;
  for (size_t i = 0; i < n; ++i) {
    const size_t off = 24 + i * kAddressEntrySize;
    q.addresses.push_back({r->text(off, kAddressTextSize), r->u16(off + kAddressTextSize)});
  }
  return done(*r, std::move(q));
}

std::optional<RemoteIpportRequ> parse_remote_ipport_requ(MsgBytes msg) {
  auto r = typed(msg, CLD_MSG_REMOTE_IPPORT_REQU);
  if (!r) return std::nullopt;
  RemoteIpportRequ q;
  q.client_type = r->u16(20);
  q.machine_id = r->u64(22);
  return done(*r, q);
}

// The four values fill bytes 20 to 35, so a message shorter than 36 bytes is refused.
std::optional<std::array<uint32_t, 4>> parse_heartbeat_requ(MsgBytes msg) {
  auto r = typed(msg, CLD_MSG_HEARTBEAT_REQU);
  if (!r) return std::nullopt;
  std::array<uint32_t, 4> v{r->u32(20), r->u32(24), r->u32(28), r->u32(32)};
  return done(*r, v);
}

std::optional<uint16_t> parse_check_version_requ(MsgBytes msg) {
  return client_type_only(msg, CLD_MSG_CHECK_VERSION_REQU);
}

std::optional<uint16_t> parse_check_applist_requ(MsgBytes msg) {
  return client_type_only(msg, CLD_MSG_CHECK_APPLIST_REQU);
}

std::optional<std::string> parse_upload_logo_requ(MsgBytes msg) {
  auto r = typed(msg, CLD_MSG_UPLOAD_LOGO_REQU);
  if (!r) return std::nullopt;
  std::string file = sized_file(*r, 20, 24);
  return done(*r, std::move(file));
}

std::optional<UserInfoTexts> parse_upload_user_requ(MsgBytes msg) {
  auto r = typed(msg, CLD_MSG_UPLOAD_USER_REQU);
  if (!r) return std::nullopt;
  size_t len[5];
  // Five 2-byte lengths from 20 end at 30, where the texts begin. The pointers below must follow
  // the same order, since index i ties a length to its field.
  for (size_t i = 0; i < 5; ++i) len[i] = r->u16(20 + 2 * i);
  size_t off = 30;
  std::string* out[5];
  UserInfoTexts t;
  out[0] = &t.product;
  out[1] = &t.company;
  out[2] = &t.contact;
  out[3] = &t.phone;
  out[4] = &t.email;
  for (size_t i = 0; i < 5; ++i) {
    *out[i] = std::string(r->bytes(off, len[i]));
    // Texts lie back to back, so each length moves the start of the next: lengths 4 and 3 put the
    // company at 34 and the contact at 37. A length running past the end makes done() drop the
    // whole record, including texts already read.
    off += len[i];
  }
  return done(*r, std::move(t));
}

// The name's 40 bytes end at 72, where the file's 32-bit size stands; the file follows at 76.
std::optional<UploadAppRequ> parse_upload_app_requ(MsgBytes msg) {
  auto r = typed(msg, CLD_MSG_UPLOAD_APP_REQU);
  if (!r) return std::nullopt;
  UploadAppRequ q;
  q.kind = r->u32(20);
  q.app_id = r->u64(24);
  q.name = r->text(32, kAppNameSize);
  q.file = sized_file(*r, 72, 76);
  return done(*r, std::move(q));
}

std::optional<std::vector<uint64_t>> parse_download_applist_requ(MsgBytes msg) {
  auto r = typed(msg, CLD_MSG_DOWNLOAD_APPLIST_REQU);
  if (!r) return std::nullopt;
  const uint16_t n = r->u16(20);
  // As with the address list, the claimed count must fit before anything is stored. Three ids need
  // 22 + 3 * 8 = 46 bytes.
  if (!r->need(22, size_t{n} * 8)) return std::nullopt;
  std::vector<uint64_t> ids;
  for (size_t i = 0; i < n; ++i) ids.push_back(r->u64(22 + 8 * i));
  return done(*r, std::move(ids));
}

std::optional<UploadAppiconRequ> parse_upload_appicon_requ(MsgBytes msg) {
  auto r = typed(msg, CLD_MSG_UPLOAD_APPICON_REQU);
  if (!r) return std::nullopt;
  UploadAppiconRequ q;
  q.app_id = r->u64(20);
  q.file = sized_file(*r, 28, 32);
  return done(*r, std::move(q));
}

std::optional<uint64_t> parse_download_appicon_requ(MsgBytes msg) {
  return u64_at_20(msg, CLD_MSG_DOWNLOAD_APPICON_REQU);
}

std::optional<uint64_t> parse_realapp_by_app_requ(MsgBytes msg) {
  return u64_at_20(msg, CLD_MSG_REALAPP_BY_APP_REQU);
}

std::optional<AccountConfigBytes> parse_post_account_cfg_requ(MsgBytes msg) {
  auto r = typed(msg, CLD_MSG_POST_ACCOUNT_CFG_REQU);
  if (!r) return std::nullopt;
  const std::string_view b = r->bytes(20, kAccountConfigSize);
  // Checked before the copy rather than through done(): the array starts uninitialised, and only a
  // successful read supplies all 152 bytes to fill it.
  if (!r->ok()) return std::nullopt;
  AccountConfigBytes cfg;
  std::copy(b.begin(), b.end(), cfg.begin());
  return cfg;
}

std::optional<uint16_t> parse_trans_server_requ(MsgBytes msg) {
  return client_type_only(msg, CLD_MSG_TRANS_SERVER_REQU);
}

// The client type sits at 22 here, behind the kind, and not at 20 as in the other requests that
// carry one. The data's 16-bit length at 34 limits it to 65535 bytes.
std::optional<UserLogRequ> parse_user_log_requ(MsgBytes msg) {
  auto r = typed(msg, CLD_MSG_USER_LOG_REQU);
  if (!r) return std::nullopt;
  UserLogRequ q;
  q.kind = r->u16(20);
  q.client_type = r->u16(22);
  q.code = r->u16(24);
  q.value1 = r->u32(26);
  q.value2 = r->u32(30);
  const uint16_t len = r->u16(34);
  q.data = std::string(r->bytes(36, len));
  return done(*r, std::move(q));
}

// Checks only the header's size and flag here, then leaves the type and the machine id to
// tunnel_machine, which gets the raw message.
std::optional<uint64_t> tunnel_destination(MsgBytes msg) {
  if (!parse_header(msg)) return std::nullopt;
  return tunnel_machine(msg);
}

}  // namespace zc::cloud::cloud_side
