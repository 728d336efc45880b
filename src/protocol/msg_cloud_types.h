// Records shared by the cloud side's request parsers and answer builders.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/msg_common.h"

namespace zc::protocol::cloud_side {

// The field widths of the shared catalogue, under the names the cloud side uses.
inline constexpr size_t kAddressEntrySize = address_entry::kSize;
inline constexpr size_t kAddressTextSize = kIpTextWidth;
inline constexpr size_t kAccountConfigSize = account_config::kSize;
inline constexpr size_t kUserTextSize = kUserWidth;
inline constexpr size_t kFingerSize = kFingerWidth;
inline constexpr size_t kMachineNameSize = kNameWidth;
inline constexpr size_t kQrCodeSize = kQrCodeWidth;
inline constexpr size_t kAppNameSize = kAppNameWidth;

// One candidate address: dotted IPv4 text and UDP port.
struct AddressEntry {
  std::string ip;
  uint16_t port = 0;
  bool operator==(const AddressEntry&) const = default;
};

// AccountConfig kept as its 152 wire bytes, so it is relayed exactly as posted.
using AccountConfigBytes = std::array<uint8_t, kAccountConfigSize>;

// The five user-information texts and their cloud time.
struct UserInfoTexts {
  double time = 0;
  std::string product, company, contact, phone, email;
  bool operator==(const UserInfoTexts&) const = default;
};

}  // namespace zc::protocol::cloud_side
