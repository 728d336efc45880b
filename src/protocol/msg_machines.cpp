#include "protocol/msg_machines.h"

#include <algorithm>
#include <cstring>

#include "protocol/msg_types.h"

namespace zc::protocol {

Packet build_post_ipport_requ(const MsgIds& ids, uint16_t client_type,
                              const char (*addresses)[kIpTextWidth], size_t count, uint16_t port) {
  const size_t n = addresses ? std::min<size_t>(count, 0xFFFF) : 0;
  std::vector<AddressEntry> entries;
  entries.reserve(n);
  // As a text: whatever follows the terminator in the host's entry stays off the wire.
  for (size_t i = 0; i < n; ++i)
    entries.push_back({std::string(addresses[i], strnlen(addresses[i], kIpTextWidth)), port});
  return build_post_ipport_requ(ids, client_type, entries);
}

Packet build_post_ipport_requ(const MsgIds& ids, uint16_t client_type,
                              const std::vector<AddressEntry>& entries) {
  using namespace post_ipport_requ;
  const size_t count = std::min<size_t>(entries.size(), 0xFFFF);
  Packet p = new_packet(kEntries + count * address_entry::kSize, CLD_MSG_POST_IPPORT_REQU, ids);
  if (!p) return p;
  MsgWriter w = p.writer();
  w.u16(kClientType, client_type);
  w.u16(kCount, static_cast<uint16_t>(count));
  for (size_t i = 0; i < count; ++i) {
    const std::string& ip = entries[i].ip;
    write_address(w, kEntries + i * address_entry::kSize,
                  {ip.data(), std::min(ip.size(), kIpTextWidth)}, entries[i].port);
  }
  return p;
}

Packet build_remote_ipport_requ(const MsgIds& ids, uint16_t client_type, uint64_t machine) {
  using namespace remote_ipport_requ;
  Packet p = new_packet(kSize, CLD_MSG_REMOTE_IPPORT_REQU, ids);
  if (!p) return p;
  MsgWriter w = p.writer();
  w.u16(kClientType, client_type);
  w.u64(kMachine, machine);
  return p;
}

Packet build_realapp_by_app_requ(const MsgIds& ids, uint64_t app_id) {
  Packet p = new_packet(realapp_by_app_requ::kSize, CLD_MSG_REALAPP_BY_APP_REQU, ids);
  if (p) p.writer().u64(realapp_by_app_requ::kAppId, app_id);
  return p;
}

Packet build_post_account_cfg_requ(const MsgIds& ids, const AccountConfig& config) {
  Packet p = new_packet(post_account_cfg_requ::kSize, CLD_MSG_POST_ACCOUNT_CFG_REQU, ids);
  if (!p) return p;
  MsgWriter w = p.writer();
  // The account is written field by field and not copied as a struct, so bytes behind a terminator
  // in the host's name or password are not passed on.
  write_account_config(w, post_account_cfg_requ::kAccount, config);
  return p;
}

Packet build_trans_server_requ(const MsgIds& ids, uint16_t server_id) {
  Packet p = new_packet(trans_server_requ::kSize, CLD_MSG_TRANS_SERVER_REQU, ids);
  if (p) p.writer().u16(trans_server_requ::kServerId, server_id);
  return p;
}

std::optional<std::vector<uint64_t>> parse_server_id_resp(MsgBytes m) {
  using namespace server_id_resp;
  MsgReader r = reader_of(m);
  const uint16_t n = r.u16(kCount);
  // Runs before the vector is sized, so the count has to be backed by the message first: 3 ids
  // need 24 bytes from kIds. A count of 0 gives an empty list, not nothing.
  if (!r.need(kIds, size_t{n} * 8)) return std::nullopt;
  std::vector<uint64_t> machines(n);
  for (size_t i = 0; i < n; ++i) machines[i] = r.u64(kIds + 8 * i);
  return if_whole(r, std::move(machines));
}

std::optional<RemoteIpportResp> parse_remote_ipport_resp(MsgBytes m) {
  using namespace remote_ipport_resp;
  MsgReader r = reader_of(m);
  RemoteIpportResp out;
  out.finger = r.text(kFinger, kFingerWidth);
  out.name = r.text(kName, kNameWidth);
  out.machine = r.u64(kMachine);
  const uint16_t n = r.u16(kCount);
  // Guards both the reserve and the loop. Entries are 18 bytes each, so entry 2 starts at kEntries
  // + 36. The fixed fields read above are not tested here one by one; if_whole covers them at the
  // end.
  if (!r.need(kEntries, size_t{n} * address_entry::kSize)) return std::nullopt;
  out.addresses.reserve(n);
  for (size_t i = 0; i < n; ++i)
    out.addresses.push_back(read_address(r, kEntries + i * address_entry::kSize));
  return if_whole(r, std::move(out));
}

std::optional<RealAppResp> parse_realapp_by_app_resp(MsgBytes m) {
  using namespace realapp_by_app_resp;
  MsgReader r = reader_of(m);
  RealAppResp out;
  out.app_id = r.u64(kAppId);
  out.real_app_id = r.u64(kRealAppId);
  out.server = r.u64(kServer);
  // Refuses a message that ends inside the 152-byte account block before read_account_config
  // copies from it, since that function does not report a short read itself.
  if (!r.need(kAccount, account_config::kSize)) return std::nullopt;
  out.account = read_account_config(r, kAccount);
  return if_whole(r, out);
}

std::optional<TransServerResp> parse_trans_server_resp(MsgBytes m) {
  using namespace trans_server_resp;
  MsgReader r = reader_of(m);
  TransServerResp out;
  out.host = r.text(kHost, kIpTextWidth);
  out.port = r.u16(kPort);
  return if_whole(r, std::move(out));
}

}  // namespace zc::protocol
