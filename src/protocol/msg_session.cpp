/*
 * Builds and reads the messages that look up servers, log in, keep the session alive and check the
 * version. Requests have a fixed size and carry the caller's ids; replies become plain structs, or
 * an empty optional when the message is too short. The cloud and login requests start with the
 * same identity block, to which the login adds two texts. First and repeated heartbeats are filled
 * by the same function, so their layouts cannot drift apart.
 */
#include "protocol/msg_session.h"

#include <cstring>

#include "protocol/msg_types.h"

namespace zc::protocol {

Packet build_header_only(uint16_t type, const MsgIds& ids) {
  return new_packet(kMsgHeaderSize, type, ids);
}

Packet build_cloud_requ(const MsgIds& ids, const LoginIdentity& id) {
  Packet p = new_packet(cloud_requ::kSize, CLD_MSG_CLOUD_REQU, ids);
  if (!p) return p;
  MsgWriter w = p.writer();
  write_login_identity(w, id);
  return p;
}

Packet build_login_requ(const MsgIds& ids, const LoginIdentity& id, std::string_view finger,
                        std::string_view name) {
  Packet p = new_packet(login_requ::kSize, CLD_MSG_LOGIN_REQU, ids);
  if (!p) return p;
  MsgWriter w = p.writer();
  write_login_identity(w, id);
  w.text(login_requ::kFinger, kFingerWidth, finger);
  w.text(login_requ::kName, kNameWidth, name);
  return p;
}

Packet build_heartbeat_requ(const MsgIds& ids, const SystemInfo& info) {
  Packet p = new_packet(heartbeat_requ::kSize, CLD_MSG_HEARTBEAT_REQU, ids);
  if (p) refresh_heartbeat_requ(p, ids, info);
  return p;
}

// Overwrites the ids and all four values in place, while type and size stay as built. Expects a
// non-empty packet from build_heartbeat_requ.
void refresh_heartbeat_requ(Packet& heartbeat, const MsgIds& ids, const SystemInfo& info) {
  heartbeat.set_ids(ids);
  MsgWriter w = heartbeat.writer();
  for (size_t i = 0; i < info.size(); ++i) w.u32(heartbeat_requ::kInfo + 4 * i, info[i]);
}

Packet build_check_version_requ(const MsgIds& ids, uint16_t client_type) {
  Packet p = new_packet(check_version_requ::kSize, CLD_MSG_CHECK_VERSION_REQU, ids);
  if (p) p.writer().u16(check_version_requ::kClientType, client_type);
  return p;
}

std::optional<ErrorResp> parse_error_resp(MsgBytes m) {
  MsgReader r = reader_of(m);
  ErrorResp e;
  e.tunnel = r.u32(8);
  e.machine = r.u64(12);
  e.code = r.u32(error_resp::kCode);
  return if_whole(r, e);
}

std::optional<std::vector<CloudServer>> parse_cloud_resp(MsgBytes m) {
  using namespace cloud_resp;
  MsgReader r = reader_of(m);
  const uint16_t n = r.u16(kCount);
  // Checked before the vector is sized, so a large count with no entries behind it allocates
  // nothing. The product is computed in size_t: 65535 entries need 21233340 bytes, too many for 16
  // bits. A count of zero gives an empty list, not a failure.
  if (!r.need(kEntries, size_t{n} * kEntrySize)) return std::nullopt;
  std::vector<CloudServer> servers(n);
  for (size_t i = 0; i < n; ++i) {
    // Entry 1 starts at 26 + 324 = 350 and has its port at 366; the rest of the entry after the
    // port is skipped.
    const size_t at = kEntries + i * kEntrySize;
    servers[i].host = r.text(at + kEntryHost, kIpTextWidth);
    servers[i].port = r.u16(at + kEntryPort);
  }
  return if_whole(r, std::move(servers));
}

std::optional<LoginResp> parse_login_resp(MsgBytes m) {
  MsgReader r = reader_of(m);
  LoginResp l;
  l.user_id = r.u32(8);
  l.machine_id = r.u64(12);
  // True asks for the user name and password as well; parse_download_user_resp passes false.
  if (!read_user_info(r, true, &l.info)) return std::nullopt;
  return l;
}

std::optional<SystemInfo> parse_heartbeat_requ(MsgBytes m) {
  MsgReader r = reader_of(m);
  SystemInfo info{};
  for (size_t i = 0; i < info.size(); ++i) info[i] = r.u32(heartbeat_requ::kInfo + 4 * i);
  return if_whole(r, info);
}

std::optional<VersionResp> parse_check_version_resp(MsgBytes m) {
  using namespace check_version_resp;
  MsgReader r = reader_of(m);
  VersionResp v;
  for (size_t i = 0; i < v.version.size(); ++i) v.version[i] = r.u16(kVersion + 2 * i);
  const std::string_view text = r.bytes(kText, r.u32(kTextLength));
  if (!r.ok()) return std::nullopt;
  // The stated length may include a terminator and bytes after it. Without a zero byte find
  // returns npos and the whole text is kept.
  v.text = std::string(text.substr(0, text.find('\0')));
  return v;
}

}  // namespace zc::protocol
