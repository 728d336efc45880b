// Cloud side of the catalogue: builders for the answers and pushes the cloud
// sends. Each returns one whole message; `to` gives the header's user id and
// machine id (the receiving session's ids, or the ids the cloud assigns).
// Texts are cut to their fields; counts are cut to what their u16 fields hold.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/msg_cloud_types.h"

namespace zc::protocol::cloud_side {

struct HeaderIds {
  uint32_t user_id = 0;
  uint64_t machine_id = 0;
};

using Message = std::vector<uint8_t>;

// A header-only message (POST_IPPORT_RESP, HEARTBEAT_RESP, LOGOFF_RESP).
Message build_header_only(uint16_t type, HeaderIds to);

Message build_error_resp(HeaderIds ids, uint32_t code);

struct ServerEntry {
  std::string host;  // address text, at most 16 bytes
  uint16_t port = 0;
};
Message build_cloud_resp(HeaderIds to, const std::vector<ServerEntry>& servers);

// The user name and password go only into the answer to a code login; pass
// empty texts otherwise.
Message build_login_resp(HeaderIds assigned, const UserInfoTexts& info, std::string_view user,
                         std::string_view password);
Message build_download_user_resp(HeaderIds to, const UserInfoTexts& info);

Message build_check_setting_resp(HeaderIds to, double logo_time, double user_time);
Message build_upload_logo_resp(HeaderIds to, double logo_time);
Message build_download_logo_resp(HeaderIds to, double logo_time, std::string_view file);
Message build_upload_user_resp(HeaderIds to, double user_time);

struct AppListEntry {
  uint64_t app_id = 0;
  uint64_t server_id = 0;
  std::string name;
  double cfg_time = 0;
  double icon_time = 0;
};
Message build_check_applist_resp(HeaderIds to, const std::vector<AppListEntry>& apps);
Message build_upload_app_resp(HeaderIds to, uint32_t kind, uint64_t provisional_id, uint64_t app_id,
                              double cfg_time);

struct AppDownload {
  uint64_t app_id = 0;
  std::string name;
  double cfg_time = 0;
  std::string file;
};
Message build_download_applist_resp(HeaderIds to, const std::vector<AppDownload>& apps);
Message build_upload_appicon_resp(HeaderIds to, uint64_t app_id, double icon_time);
Message build_download_appicon_resp(HeaderIds to, uint64_t app_id, double icon_time,
                                    std::string_view file);

Message build_server_id_resp(HeaderIds to, const std::vector<uint64_t>& machines);
Message build_remote_ipport_resp(HeaderIds to, std::string_view finger, std::string_view name,
                                 uint64_t machine_id, const std::vector<AddressEntry>& addresses);

Message build_check_version_resp(HeaderIds to, const std::array<uint16_t, 4>& version,
                                 std::string_view text);

Message build_get_qrcode_resp(HeaderIds to, uint32_t qr_id, uint8_t echo, std::string_view code);
Message build_verify_qrcode_resp(HeaderIds to, uint8_t result);
Message build_qrcode_isverified_resp(HeaderIds to, uint8_t state, std::string_view user,
                                     std::string_view password);

Message build_realapp_by_app_resp(HeaderIds to, uint64_t asked_id, uint64_t real_id,
                                  uint64_t machine_id, const AccountConfigBytes& account);
Message build_trans_server_resp(HeaderIds to, std::string_view host, uint16_t port);

}  // namespace zc::protocol::cloud_side
