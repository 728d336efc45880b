#include "protocol/msg_cloud_requests.h"

#include "protocol/msg_apps.h"
#include "protocol/msg_common.h"
#include "protocol/msg_machines.h"
#include "protocol/msg_qrcode.h"
#include "protocol/msg_session.h"
#include "protocol/msg_settings.h"
#include "protocol/msg_tunnel.h"
#include "protocol/msg_types.h"
#include "protocol/msg_userlog.h"

namespace zc::protocol::cloud_side {

namespace {

// A reader over a message of the given type, or nothing.
std::optional<MsgReader> typed(MsgBytes msg, uint16_t type) {
  // The header is read before ok() is asked, so a message too short for a header fails here
  // whatever the header fields came out as. The returned reader still covers the whole message,
  // header included, which is why the payload offsets start at 20 and not at 0.
  MsgReader r(msg.data(), msg.size());
  const MsgHeader h = read_header(r);
  if (!r.ok() || h.flag != cld_msg_header_flag || h.type != type) return std::nullopt;
  return r;
}

// Does not test the reader; the caller has to pass the result through done(). The finger and name
// stay empty because the identity block ends before them. User and password are both 32 bytes
// wide, at 30 to 61 and 62 to 93, so one width constant serves both.
LoginRequ read_identity(MsgReader& r) {
  LoginRequ q;
  q.client_type = r.u16(login_identity::kClientType);
  q.extra[0] = r.u32(login_identity::kExtra0);
  q.extra[1] = r.u32(login_identity::kExtra1);
  q.user = r.text(login_identity::kUser, kUserTextSize);
  q.password = r.text(login_identity::kPassword, kUserTextSize);
  return q;
}

// A request whose only field is one u16 at `off`.
std::optional<uint16_t> u16_only(MsgBytes msg, uint16_t type, size_t off) {
  auto r = typed(msg, type);
  if (!r) return std::nullopt;
  return if_whole(*r, r->u16(off));
}

// A request whose only field is one u64 at `off`.
std::optional<uint64_t> u64_only(MsgBytes msg, uint16_t type, size_t off) {
  auto r = typed(msg, type);
  if (!r) return std::nullopt;
  return if_whole(*r, r->u64(off));
}

// A u32 size at `size_off` followed by that many bytes at `data_off`.
std::string sized_file(MsgReader& r, size_t size_off, size_t data_off) {
  // The size is the sender's claim and can be anything up to 0xFFFFFFFF. It goes through bytes()
  // first, which gives an empty view and a short reader when the range leaves the message, so the
  // string copy stays within the message's length. A size of 0 also gives an empty string, and the
  // reader's ok() is what tells the two cases apart.
  const uint32_t size = r.u32(size_off);
  return std::string(r.bytes(data_off, size));
}

}  // namespace

// Makes the same header and flag test as typed() but accepts any type, for callers that have yet
// to choose a parser by it.
std::optional<MsgHeader> parse_header(MsgBytes msg) {
  MsgReader r(msg.data(), msg.size());
  const MsgHeader h = read_header(r);
  if (!r.ok() || h.flag != cld_msg_header_flag) return std::nullopt;
  return h;
}

std::optional<LoginRequ> parse_cloud_requ(MsgBytes msg) {
  auto r = typed(msg, CLD_MSG_CLOUD_REQU);
  if (!r) return std::nullopt;
  return if_whole(*r, read_identity(*r));
}

std::optional<LoginRequ> parse_login_requ(MsgBytes msg) {
  auto r = typed(msg, CLD_MSG_LOGIN_REQU);
  if (!r) return std::nullopt;
  LoginRequ q = read_identity(*r);
  q.finger = r->text(login_requ::kFinger, kFingerSize);
  q.name = r->text(login_requ::kName, kMachineNameSize);
  return if_whole(*r, std::move(q));
}

std::optional<VerifyQrcodeRequ> parse_verify_qrcode_requ(MsgBytes msg) {
  auto r = typed(msg, CLD_MSG_VERIFY_QRCODE_REQU);
  if (!r) return std::nullopt;
  VerifyQrcodeRequ q;
  using namespace verify_qrcode_requ;
  q.client_type = r->u16(kClientType);
  q.extra[0] = r->u32(kExtra0);
  q.extra[1] = r->u32(kExtra1);
  q.qr_id = r->u32(kQrId);
  q.flag1 = r->u8(kFlag1);
  q.flag2 = r->u8(kFlag2);
  q.code = r->text(kCode, kQrCodeSize);
  q.finger = r->text(kFinger, kFingerSize);
  q.name = r->text(kName, kMachineNameSize);
  return if_whole(*r, std::move(q));
}

std::optional<QrcodeIsverifiedRequ> parse_qrcode_isverified_requ(MsgBytes msg) {
  auto r = typed(msg, CLD_MSG_QRCODE_ISVERIFIED_REQU);
  if (!r) return std::nullopt;
  QrcodeIsverifiedRequ q;
  q.client_type = r->u16(qrcode_isverified_requ::kClientType);
  q.qr_id = r->u32(qrcode_isverified_requ::kQrId);
  q.code = r->text(qrcode_isverified_requ::kCode, kQrCodeSize);
  return if_whole(*r, std::move(q));
}

std::optional<GetQrcodeRequ> parse_get_qrcode_requ(MsgBytes msg) {
  auto r = typed(msg, CLD_MSG_GET_QRCODE_REQU);
  if (!r) return std::nullopt;
  GetQrcodeRequ q;
  q.client_type = r->u16(get_qrcode_requ::kClientType);
  q.not_logged_in = r->u8(get_qrcode_requ::kNotLoggedIn);
  return if_whole(*r, q);
}

std::optional<PostIpportRequ> parse_post_ipport_requ(MsgBytes msg) {
  auto r = typed(msg, CLD_MSG_POST_IPPORT_REQU);
  if (!r) return std::nullopt;
  PostIpportRequ q;
  using namespace post_ipport_requ;
  q.client_type = r->u16(kClientType);
  const uint16_t n = r->u16(kCount);
  if (!r->need(kEntries, size_t{n} * kAddressEntrySize)) return std::nullopt;
  for (size_t i = 0; i < n; ++i) {
    const size_t off = kEntries + i * kAddressEntrySize;
    q.addresses.push_back(
        {r->text(off + address_entry::kIp, kAddressTextSize), r->u16(off + address_entry::kPort)});
  }
  return if_whole(*r, std::move(q));
}

std::optional<RemoteIpportRequ> parse_remote_ipport_requ(MsgBytes msg) {
  auto r = typed(msg, CLD_MSG_REMOTE_IPPORT_REQU);
  if (!r) return std::nullopt;
  RemoteIpportRequ q;
  q.client_type = r->u16(remote_ipport_requ::kClientType);
  q.machine_id = r->u64(remote_ipport_requ::kMachine);
  return if_whole(*r, q);
}

std::optional<std::array<uint32_t, 4>> parse_heartbeat_requ(MsgBytes msg) {
  auto r = typed(msg, CLD_MSG_HEARTBEAT_REQU);
  if (!r) return std::nullopt;
  constexpr size_t kInfo = heartbeat_requ::kInfo;
  std::array<uint32_t, 4> v{r->u32(kInfo), r->u32(kInfo + 4), r->u32(kInfo + 8),
                            r->u32(kInfo + 12)};
  return if_whole(*r, v);
}

std::optional<uint16_t> parse_check_version_requ(MsgBytes msg) {
  return u16_only(msg, CLD_MSG_CHECK_VERSION_REQU, check_version_requ::kClientType);
}

std::optional<uint16_t> parse_check_applist_requ(MsgBytes msg) {
  return u16_only(msg, CLD_MSG_CHECK_APPLIST_REQU, check_applist_requ::kClientType);
}

std::optional<std::string> parse_upload_logo_requ(MsgBytes msg) {
  auto r = typed(msg, CLD_MSG_UPLOAD_LOGO_REQU);
  if (!r) return std::nullopt;
  std::string file = sized_file(*r, upload_logo_requ::kFileSize, upload_logo_requ::kFile);
  return if_whole(*r, std::move(file));
}

std::optional<UserInfoTexts> parse_upload_user_requ(MsgBytes msg) {
  auto r = typed(msg, CLD_MSG_UPLOAD_USER_REQU);
  if (!r) return std::nullopt;
  size_t len[5];
  for (size_t i = 0; i < 5; ++i) len[i] = r->u16(upload_user_requ::kLengths + 2 * i);
  size_t off = upload_user_requ::kRun;
  std::string* out[5];
  UserInfoTexts t;
  out[0] = &t.product;
  out[1] = &t.company;
  out[2] = &t.contact;
  out[3] = &t.phone;
  out[4] = &t.email;
  for (size_t i = 0; i < 5; ++i) {
    *out[i] = std::string(r->bytes(off, len[i]));
    off += len[i];
  }
  return if_whole(*r, std::move(t));
}

std::optional<UploadAppRequ> parse_upload_app_requ(MsgBytes msg) {
  auto r = typed(msg, CLD_MSG_UPLOAD_APP_REQU);
  if (!r) return std::nullopt;
  UploadAppRequ q;
  using namespace upload_app_requ;
  q.kind = r->u32(kKind);
  q.app_id = r->u64(kAppId);
  q.name = r->text(kName, kAppNameSize);
  q.file = sized_file(*r, kFileSize, kFile);
  return if_whole(*r, std::move(q));
}

std::optional<std::vector<uint64_t>> parse_download_applist_requ(MsgBytes msg) {
  auto r = typed(msg, CLD_MSG_DOWNLOAD_APPLIST_REQU);
  if (!r) return std::nullopt;
  using namespace download_applist_requ;
  const uint16_t n = r->u16(kCount);
  if (!r->need(kIds, size_t{n} * 8)) return std::nullopt;
  std::vector<uint64_t> ids;
  for (size_t i = 0; i < n; ++i) ids.push_back(r->u64(kIds + 8 * i));
  return if_whole(*r, std::move(ids));
}

std::optional<UploadAppiconRequ> parse_upload_appicon_requ(MsgBytes msg) {
  auto r = typed(msg, CLD_MSG_UPLOAD_APPICON_REQU);
  if (!r) return std::nullopt;
  UploadAppiconRequ q;
  q.app_id = r->u64(upload_appicon_requ::kAppId);
  q.file = sized_file(*r, upload_appicon_requ::kFileSize, upload_appicon_requ::kFile);
  return if_whole(*r, std::move(q));
}

std::optional<uint64_t> parse_download_appicon_requ(MsgBytes msg) {
  return u64_only(msg, CLD_MSG_DOWNLOAD_APPICON_REQU, download_appicon_requ::kAppId);
}

std::optional<uint64_t> parse_realapp_by_app_requ(MsgBytes msg) {
  return u64_only(msg, CLD_MSG_REALAPP_BY_APP_REQU, realapp_by_app_requ::kAppId);
}

std::optional<AccountConfigBytes> parse_post_account_cfg_requ(MsgBytes msg) {
  auto r = typed(msg, CLD_MSG_POST_ACCOUNT_CFG_REQU);
  if (!r) return std::nullopt;
  const std::string_view b = r->bytes(post_account_cfg_requ::kAccount, kAccountConfigSize);
  // Must come before the copy: on a short message the view is empty, and cfg, which is not
  // initialised, would be returned with undefined bytes. Past this test the view has exactly the
  // 152 bytes that fill the array.
  if (!r->ok()) return std::nullopt;
  AccountConfigBytes cfg;
  std::copy(b.begin(), b.end(), cfg.begin());
  return cfg;
}

std::optional<uint16_t> parse_trans_server_requ(MsgBytes msg) {
  return u16_only(msg, CLD_MSG_TRANS_SERVER_REQU, trans_server_requ::kServerId);
}

std::optional<UserLogRequ> parse_user_log_requ(MsgBytes msg) {
  auto r = typed(msg, CLD_MSG_USER_LOG_REQU);
  if (!r) return std::nullopt;
  UserLogRequ q;
  using namespace user_log_requ;
  q.kind = r->u16(kKind);
  q.client_type = r->u16(kClientType);
  q.code = r->u16(kCode);
  q.value1 = r->u32(kValue1);
  q.value2 = r->u32(kValue2);
  const uint16_t len = r->u16(kDataLength);
  q.data = std::string(r->bytes(kData, len));
  return if_whole(*r, std::move(q));
}

std::optional<uint64_t> tunnel_destination(MsgBytes msg) {
  // The header test comes first so that a wrong flag gives nothing before the relay rules are
  // applied. The header itself is not needed here, only whether it was accepted.
  if (!parse_header(msg)) return std::nullopt;
  return tunnel_machine(msg);
}

}  // namespace zc::protocol::cloud_side
