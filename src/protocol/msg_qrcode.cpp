/*
 * Builds three login requests and parses their replies at the fixed offsets that msg_qrcode.h
 * declares. A builder asks for a packet of the message's full size and hands it back empty if that
 * fails; otherwise it fills the fields through a writer. A parser reads its fields first and
 * checks the reader afterwards, so the values mean nothing until that check passes. The parsers do
 * not compare the message type, so the caller must pick the one that fits the message.
 */
#include "protocol/msg_qrcode.h"

#include <cstring>

#include "protocol/msg_types.h"

namespace zc::protocol {

Packet build_get_qrcode_requ(const MsgIds& ids, uint16_t client_type, uint8_t not_logged_in) {
  using namespace get_qrcode_requ;
  Packet p = new_packet(kSize, CLD_MSG_GET_QRCODE_REQU, ids);
  if (!p) return p;
  MsgWriter w = p.writer();
  w.u16(kClientType, client_type);
  w.u8(kNotLoggedIn, not_logged_in);
  return p;
}

Packet build_verify_qrcode_requ(const MsgIds& ids, const VerifyQrcodeRequ& req) {
  using namespace verify_qrcode_requ;
  Packet p = new_packet(kSize, CLD_MSG_VERIFY_QRCODE_REQU, ids);
  if (!p) return p;
  MsgWriter w = p.writer();
  w.u16(kClientType, req.client_type);
  w.u32(kExtra0, req.login_extra[0]);
  w.u32(kExtra1, req.login_extra[1]);
  w.u32(kQrId, req.qr_id);
  w.u8(kFlag1, req.flag1);
  w.u8(kFlag2, req.flag2);
  w.text(kCode, kQrCodeWidth, req.code);
  w.text(kFinger, kFingerWidth, req.finger);
  w.text(kName, kNameWidth, req.name);
  return p;
}

Packet build_qrcode_isverified_requ(const MsgIds& ids, uint16_t client_type, uint32_t qr_id,
                                    std::string_view code) {
  using namespace qrcode_isverified_requ;
  Packet p = new_packet(kSize, CLD_MSG_QRCODE_ISVERIFIED_REQU, ids);
  if (!p) return p;
  MsgWriter w = p.writer();
  w.u16(kClientType, client_type);
  w.u32(kQrId, qr_id);
  w.text(kCode, kQrCodeWidth, code);
  return p;
}

std::optional<QrcodeResp> parse_get_qrcode_resp(MsgBytes m) {
  using namespace get_qrcode_resp;
  MsgReader r = reader_of(m);
  QrcodeResp q;
  q.qr_id = r.u32(kQrId);
  q.echo = r.u8(kEcho);
  const std::string_view code = r.bytes(kCode, kQrCodeWidth);
  // Must stay ahead of the copy: only a reader that is still good vouches for the 40 bytes behind
  // `code`.
  if (!r.ok()) return std::nullopt;
  // The array takes the bytes as they came, zero bytes included.
  std::memcpy(q.code.data(), code.data(), code.size());
  return q;
}

std::optional<VerifyQrcodeResp> parse_verify_qrcode_resp(MsgBytes m) {
  MsgReader r = reader_of(m);
  VerifyQrcodeResp v;
  v.result = r.u8(verify_qrcode_resp::kResult);
  return if_whole(r, v);
}

std::optional<QrcodeIsVerifiedResp> parse_qrcode_isverified_resp(MsgBytes m) {
  using namespace qrcode_isverified_resp;
  MsgReader r = reader_of(m);
  QrcodeIsVerifiedResp q;
  q.state = r.u8(kState);
  // Only a verified answer carries the user name and password the login goes on with.
  if (q.state != kVerified) return if_whole(r, std::move(q));
  // The two texts lie back to back with no separator. With lengths 5 and 8 the user name fills 25
  // to 29 and the password 30 to 37, so the message must reach 38 bytes.
  const uint16_t ulen = r.u16(kUserLength);
  const uint16_t plen = r.u16(kPasswordLength);
  q.user = std::string(r.bytes(kRun, ulen));
  q.password = std::string(r.bytes(kRun + ulen, plen));
  return if_whole(r, std::move(q));
}

}  // namespace zc::protocol
