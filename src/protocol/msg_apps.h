// Application list, settings file and icon messages.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/msg_common.h"

namespace zc::protocol {

// Kinds of CLD_MSG_UPLOAD_APP_REQU and its answer.
inline constexpr uint32_t kUploadAppNew = 0;
inline constexpr uint32_t kUploadAppChanged = 1;
inline constexpr uint32_t kUploadAppDeleted = 2;

namespace check_applist_requ {
inline constexpr size_t kClientType = 20;
inline constexpr size_t kSize = 22;
}  // namespace check_applist_requ
namespace check_applist_resp {
inline constexpr size_t kCount = 20;
inline constexpr size_t kEntries = 22;
inline constexpr size_t kEntrySize = 72;
inline constexpr size_t kEntryAppId = 0;
inline constexpr size_t kEntryServer = 8;
inline constexpr size_t kEntryName = 16;  // char[40]
inline constexpr size_t kEntryCfgTime = 56;
inline constexpr size_t kEntryIconTime = 64;
}  // namespace check_applist_resp
namespace upload_app_requ {
inline constexpr size_t kKind = 20;
inline constexpr size_t kAppId = 24;
inline constexpr size_t kName = 32;  // char[40]
inline constexpr size_t kFileSize = 72;
inline constexpr size_t kFile = 76;  // then one zero byte
}  // namespace upload_app_requ
namespace upload_app_resp {
inline constexpr size_t kKind = 20;
inline constexpr size_t kProvisionalId = 24;
inline constexpr size_t kAppId = 32;
inline constexpr size_t kCfgTime = 40;
inline constexpr size_t kSize = 48;
}  // namespace upload_app_resp
namespace download_applist_requ {
inline constexpr size_t kCount = 20;
inline constexpr size_t kIds = 22;  // u64 each
}  // namespace download_applist_requ
namespace download_applist_resp {
inline constexpr size_t kCount = 20;
inline constexpr size_t kEntries = 22;
inline constexpr size_t kEntrySize = 60;
inline constexpr size_t kEntryAppId = 0;
inline constexpr size_t kEntryName = 8;  // char[40]
inline constexpr size_t kEntryCfgTime = 48;
inline constexpr size_t kEntryFileSize = 56;
}  // namespace download_applist_resp
namespace upload_appicon_requ {
inline constexpr size_t kAppId = 20;
inline constexpr size_t kFileSize = 28;
inline constexpr size_t kFile = 32;  // then one zero byte
}  // namespace upload_appicon_requ
namespace upload_appicon_resp {
inline constexpr size_t kAppId = 20;
inline constexpr size_t kIconTime = 28;
inline constexpr size_t kSize = 36;
}  // namespace upload_appicon_resp
namespace download_appicon_requ {
inline constexpr size_t kAppId = 20;
inline constexpr size_t kSize = 28;
}  // namespace download_appicon_requ
namespace download_appicon_resp {
inline constexpr size_t kAppId = 20;
inline constexpr size_t kIconTime = 28;
inline constexpr size_t kFileSize = 36;
inline constexpr size_t kFile = 40;
}  // namespace download_appicon_resp

Packet build_check_applist_requ(const MsgIds& ids, uint16_t client_type);
// Kind 0 (new, with the provisional id) and 1 (changed) carry the name and
// the settings file; kind 2 (deleted) carries neither.
Packet build_upload_app_requ(const MsgIds& ids, uint32_t kind, uint64_t app_id,
                             std::string_view name, ByteView file);
// At most 65535 ids go into one message.
Packet build_download_applist_requ(const MsgIds& ids, std::span<const uint64_t> app_ids);
Packet build_upload_appicon_requ(const MsgIds& ids, uint64_t app_id, ByteView file);
Packet build_download_appicon_requ(const MsgIds& ids, uint64_t app_id);

struct AppListEntry {
  uint64_t app_id = 0;
  uint64_t server = 0;
  std::string name;
  double cfg_time = 0;
  double icon_time = 0;
};
std::optional<std::vector<AppListEntry>> parse_check_applist_resp(MsgBytes m);

struct UploadAppResp {
  uint32_t kind = 0;
  uint64_t provisional_id = 0;  // kind 0 only
  uint64_t app_id = 0;
  double cfg_time = 0;
};
std::optional<UploadAppResp> parse_upload_app_resp(MsgBytes m);

struct DownloadedApp {
  uint64_t app_id = 0;
  std::string name;
  double cfg_time = 0;
  ByteView file;  // the settings file, from the data area behind the entries
};
std::optional<std::vector<DownloadedApp>> parse_download_applist_resp(MsgBytes m);

struct UploadAppIconResp {
  uint64_t app_id = 0;
  double icon_time = 0;
};
std::optional<UploadAppIconResp> parse_upload_appicon_resp(MsgBytes m);

struct DownloadAppIconResp {
  uint64_t app_id = 0;
  double icon_time = 0;
  ByteView file;
};
std::optional<DownloadAppIconResp> parse_download_appicon_resp(MsgBytes m);

}  // namespace zc::protocol
