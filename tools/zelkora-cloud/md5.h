// MD5 (RFC 1321) for the transfer server's login check.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace zc::devcloud {

std::array<uint8_t, 16> md5(std::string_view data);
// The digest as 32 lowercase hexadecimal digits.
std::string md5_hex(std::string_view data);

}  // namespace zc::devcloud
