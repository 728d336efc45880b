// The cloud's records: accounts with their uploaded state, and machines.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "accounts.h"
#include "protocol/msg_cloud_types.h"

namespace zc::devcloud {

using ConnId = uint64_t;

struct App {
  uint64_t id = 0;
  uint64_t server_id = 0;  // the machine that publishes it
  std::string name;
  double cfg_time = 0;
  double icon_time = 0;
  std::string settings;
  std::string icon;
};

// What an account uploaded; persisted with --state-dir.
struct AccountState {
  protocol::cloud_side::UserInfoTexts info;
  std::string logo;
  double logo_time = 0;
  std::map<uint64_t, App> apps;
  std::set<uint32_t> used_codes;  // one-time code ids already consumed
};

struct Account {
  AccountDef def;
  AccountState state;
};

struct Machine {
  uint64_t id = 0;
  uint32_t user_id = 0;
  uint16_t client_type = 0;
  std::string finger, name;
  ConnId conn = 0;  // the logged-in cloud connection; 0 while offline
  protocol::cloud_side::AddressEntry observed;
  std::vector<protocol::cloud_side::AddressEntry> posted;
  std::optional<std::vector<protocol::cloud_side::AddressEntry>>
      replaced;  // set through the control port
  bool withheld = false;
  protocol::cloud_side::AccountConfigBytes account_config{};
  std::array<uint32_t, 4> system_info{};

  bool online() const { return conn != 0; }
  bool server_side() const { return client_type == 0; }
};

// Stable per user, client type, finger and name; the most significant bit marks
// a client-side machine.
uint64_t machine_id_for(uint32_t user_id, uint16_t client_type, const std::string& finger,
                        const std::string& name);

}  // namespace zc::devcloud
