// MD5 message digest (RFC 1321), used by the md5 export and the transfer-server login.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace zc::protocol {

class CMd5 {
 public:
  CMd5();
  void update(const void* data, size_t size);
  std::array<uint8_t, 16> finish();

 private:
  void block(const uint8_t* p);

  uint32_t state_[4];
  uint64_t length_ = 0;  // bytes seen
  uint8_t buffer_[64];
  size_t buffered_ = 0;
};

// The digest of `size` bytes as 32 lowercase hexadecimal digits into `out` (33 bytes with the NUL).
void md5_hex(const void* data, size_t size, char out[33]);

}  // namespace zc::protocol
