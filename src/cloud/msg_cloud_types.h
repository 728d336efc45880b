// Records shared by the cloud side's request parsers and answer builders.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace zc::cloud::cloud_side {

inline constexpr size_t kAddressEntrySize = 18;
inline constexpr size_t kAddressTextSize = 16;
inline constexpr size_t kAccountConfigSize = 152;
inline constexpr size_t kUserTextSize = 32;
inline constexpr size_t kFingerSize = 9;
inline constexpr size_t kMachineNameSize = 50;
inline constexpr size_t kQrCodeSize = 40;
inline constexpr size_t kAppNameSize = 40;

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

}  // namespace zc::cloud::cloud_side
