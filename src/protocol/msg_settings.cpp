/*
 * Sends the logo file and the user's texts to the server and reads back both, along with the times
 * that belong to them. The uploads vary in size, so they are measured first, allocated with one
 * extra byte and then filled. The replies are read at fixed offsets and give an empty optional
 * when the message is too short.
 */
#include "protocol/msg_settings.h"

#include "protocol/msg_types.h"

namespace zc::protocol {

Packet build_upload_logo_requ(const MsgIds& ids, ByteView file) {
  using namespace upload_logo_requ;
  // A 100-byte file takes 24 + 100 + 1 = 125 bytes. The closing zero byte is not counted in
  // kFileSize, and nothing below writes it, so it has to come from new_packet.
  Packet p = new_packet(kFile + file.size() + 1, CLD_MSG_UPLOAD_LOGO_REQU, ids);
  if (!p) return p;
  MsgWriter w = p.writer();
  w.u32(kFileSize, static_cast<uint32_t>(file.size()));
  w.bytes(kFile, file.data(), file.size());
  return p;
}

Packet build_upload_user_requ(const MsgIds& ids, const UserTexts& t) {
  using namespace upload_user_requ;
  const std::string_view texts[5] = {t.product, t.company, t.contact, t.phone, t.email};
  size_t run = 0;
  // Must measure with run_length just as the writing loop does, or the texts and the packet size
  // would disagree.
  for (const auto& s : texts) run += run_length(s);
  Packet p = new_packet(kRun + run + 1, CLD_MSG_UPLOAD_USER_REQU, ids);
  if (!p) return p;
  MsgWriter w = p.writer();
  size_t pos = kRun;
  for (size_t i = 0; i < 5; ++i) {
    const size_t n = run_length(texts[i]);
    w.u16(kLengths + 2 * i, static_cast<uint16_t>(n));
    w.bytes(pos, texts[i].data(), n);
    // Texts of 3 and 5 bytes start at 30 and 33, and the next one at 38.
    pos += n;
  }
  return p;
}

std::optional<CheckSettingResp> parse_check_setting_resp(MsgBytes m) {
  MsgReader r = reader_of(m);
  CheckSettingResp c;
  c.logo_time = r.f64(check_setting_resp::kLogoTime);
  c.user_time = r.f64(check_setting_resp::kUserTime);
  return if_whole(r, c);
}

std::optional<TimeResp> parse_upload_logo_resp(MsgBytes m) {
  MsgReader r = reader_of(m);
  // The read happens while the argument is built, so it is done before if_whole tests the reader.
  return if_whole(r, TimeResp{r.f64(upload_logo_resp::kLogoTime)});
}

std::optional<TimeResp> parse_upload_user_resp(MsgBytes m) {
  MsgReader r = reader_of(m);
  return if_whole(r, TimeResp{r.f64(upload_user_resp::kUserTime)});
}

std::optional<DownloadLogoResp> parse_download_logo_resp(MsgBytes m) {
  using namespace download_logo_resp;
  MsgReader r = reader_of(m);
  DownloadLogoResp d;
  d.logo_time = r.f64(kLogoTime);
  d.file = read_view(r, kFile, r.u32(kFileSize));
  return if_whole(r, d);
}

std::optional<UserInfo> parse_download_user_resp(MsgBytes m) {
  MsgReader r = reader_of(m);
  UserInfo info;
  if (!read_user_info(r, false, &info)) return std::nullopt;
  return info;
}

}  // namespace zc::protocol
