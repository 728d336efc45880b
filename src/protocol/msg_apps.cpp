/*
 * Builds the client's requests about applications, their settings files and icons, and parses the
 * cloud's answers. The builders get a packet from new_packet, hand it back empty if that failed,
 * and otherwise fill in fields at the offsets from the header. The parsers read through a
 * MsgReader and finish in if_whole, so the reader's state decides whether the caller gets a value
 * or nullopt. Lists are a 16-bit count followed by entries of fixed size.
 */
#include "protocol/msg_apps.h"

#include "protocol/msg_types.h"

namespace zc::protocol {

Packet build_check_applist_requ(const MsgIds& ids, uint16_t client_type) {
  Packet p = new_packet(check_applist_requ::kSize, CLD_MSG_CHECK_APPLIST_REQU, ids);
  if (p) p.writer().u16(check_applist_requ::kClientType, client_type);
  return p;
}

Packet build_upload_app_requ(const MsgIds& ids, uint32_t kind, uint64_t app_id,
                             std::string_view name, ByteView file) {
  using namespace upload_app_requ;
  // One byte more than the file needs, for the zero behind it: a 100-byte file gives 76 + 100 + 1
  // = 177. Nothing below writes that byte, and kFileSize doesn't count it.
  Packet p = new_packet(kFile + file.size() + 1, CLD_MSG_UPLOAD_APP_REQU, ids);
  if (!p) return p;
  MsgWriter w = p.writer();
  w.u32(kKind, kind);
  w.u64(kAppId, app_id);
  w.text(kName, kAppNameWidth, name);
  w.u32(kFileSize, static_cast<uint32_t>(file.size()));
  w.bytes(kFile, file.data(), file.size());
  return p;
}

Packet build_download_applist_requ(const MsgIds& ids, std::span<const uint64_t> app_ids) {
  using namespace download_applist_requ;
  // The count field has 16 bits, so ids past the first 65535 are left out without an error: 70000
  // ids send 65535.
  const size_t n = app_ids.size() < 0xFFFF ? app_ids.size() : 0xFFFF;
  Packet p = new_packet(kIds + 8 * n, CLD_MSG_DOWNLOAD_APPLIST_REQU, ids);
  if (!p) return p;
  MsgWriter w = p.writer();
  w.u16(kCount, static_cast<uint16_t>(n));
  for (size_t i = 0; i < n; ++i) w.u64(kIds + 8 * i, app_ids[i]);
  return p;
}

Packet build_upload_appicon_requ(const MsgIds& ids, uint64_t app_id, ByteView file) {
  using namespace upload_appicon_requ;
  // Sized like the settings upload, with one extra byte behind the file that kFileSize leaves out.
  Packet p = new_packet(kFile + file.size() + 1, CLD_MSG_UPLOAD_APPICON_REQU, ids);
  if (!p) return p;
  MsgWriter w = p.writer();
  w.u64(kAppId, app_id);
  w.u32(kFileSize, static_cast<uint32_t>(file.size()));
  w.bytes(kFile, file.data(), file.size());
  return p;
}

Packet build_download_appicon_requ(const MsgIds& ids, uint64_t app_id) {
  Packet p = new_packet(download_appicon_requ::kSize, CLD_MSG_DOWNLOAD_APPICON_REQU, ids);
  if (p) p.writer().u64(download_appicon_requ::kAppId, app_id);
  return p;
}

std::optional<std::vector<AppListEntry>> parse_check_applist_resp(MsgBytes m) {
  using namespace check_applist_resp;
  MsgReader r = reader_of(m);
  const uint16_t n = r.u16(kCount);
  // Checked before the vector is allocated, so a large count in a short message costs no memory.
  // Three entries need 3 * 72 = 216 bytes from offset 22. A count of 0 gives an empty list, not
  // nullopt.
  if (!r.need(kEntries, size_t{n} * kEntrySize)) return std::nullopt;
  std::vector<AppListEntry> apps(n);
  for (size_t i = 0; i < n; ++i) {
    const size_t at = kEntries + i * kEntrySize;
    apps[i].app_id = r.u64(at + kEntryAppId);
    apps[i].server = r.u64(at + kEntryServer);
    apps[i].name = r.text(at + kEntryName, kAppNameWidth);
    apps[i].cfg_time = r.f64(at + kEntryCfgTime);
    apps[i].icon_time = r.f64(at + kEntryIconTime);
  }
  return if_whole(r, std::move(apps));
}

std::optional<UploadAppResp> parse_upload_app_resp(MsgBytes m) {
  using namespace upload_app_resp;
  MsgReader r = reader_of(m);
  UploadAppResp u;
  u.kind = r.u32(kKind);
  u.provisional_id = r.u64(kProvisionalId);
  u.app_id = r.u64(kAppId);
  u.cfg_time = r.f64(kCfgTime);
  return if_whole(r, u);
}

std::optional<std::vector<DownloadedApp>> parse_download_applist_resp(MsgBytes m) {
  using namespace download_applist_resp;
  MsgReader r = reader_of(m);
  const uint16_t n = r.u16(kCount);
  if (!r.need(kEntries, size_t{n} * kEntrySize)) return std::nullopt;
  std::vector<DownloadedApp> apps(n);
  // The files lie back to back behind the last entry. With two entries they start at 22 + 2 * 60 =
  // 142; if the first holds 10 bytes, the second starts at 152.
  size_t data = kEntries + size_t{n} * kEntrySize;
  for (size_t i = 0; i < n; ++i) {
    const size_t at = kEntries + i * kEntrySize;
    apps[i].app_id = r.u64(at + kEntryAppId);
    apps[i].name = r.text(at + kEntryName, kAppNameWidth);
    apps[i].cfg_time = r.f64(at + kEntryCfgTime);
    const uint32_t size = r.u32(at + kEntryFileSize);
    apps[i].file = read_view(r, data, size);
    // Checked for each entry, so data never advances by the size of a file that did not fit the
    // message.
    if (!r.ok()) return std::nullopt;
    data += size;
  }
  return if_whole(r, std::move(apps));
}

std::optional<UploadAppIconResp> parse_upload_appicon_resp(MsgBytes m) {
  MsgReader r = reader_of(m);
  UploadAppIconResp u;
  u.app_id = r.u64(upload_appicon_resp::kAppId);
  u.icon_time = r.f64(upload_appicon_resp::kIconTime);
  return if_whole(r, u);
}

std::optional<DownloadAppIconResp> parse_download_appicon_resp(MsgBytes m) {
  using namespace download_appicon_resp;
  MsgReader r = reader_of(m);
  DownloadAppIconResp d;
  d.app_id = r.u64(kAppId);
  d.icon_time = r.f64(kIconTime);
  d.file = read_view(r, kFile, r.u32(kFileSize));
  return if_whole(r, d);
}

}  // namespace zc::protocol
