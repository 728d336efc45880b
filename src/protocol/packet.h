// A message in memory: one heap block of exactly its length, owned by whoever
// holds the Packet last.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "protocol/wire.h"

namespace zc::protocol {

// Bytes owned by someone else: a message handed to send_packet or a parser
// (the caller keeps it), a file carried by a message.
using ByteView = std::span<const uint8_t>;
using MsgBytes = ByteView;

// The longest message the framing accepts in either direction. A header that
// states more is taken as a stream that can no longer be framed.
inline constexpr size_t kMaxMessageSize = 16u * 1024u * 1024u;

// The two id fields of the header, from the session when there is one.
struct MsgIds {
  uint32_t user_id = 0;
  uint64_t machine_id = 0;
};

class Packet {
 public:
  Packet() = default;
  Packet(Packet&&) noexcept = default;
  Packet& operator=(Packet&&) noexcept = default;

  // A zero-filled block of `size` bytes, or an empty Packet when it cannot be allocated.
  static Packet allocate(size_t size);

  explicit operator bool() const { return data_ != nullptr; }
  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }
  MsgBytes bytes() const { return {data_.get(), size_}; }

  MsgReader reader() const { return {data_.get(), size_}; }
  MsgWriter writer() { return {data_.get(), size_}; }
  MsgHeader header() const;
  uint16_t type() const;
  void set_type(uint16_t type);
  void set_ids(const MsgIds& ids);

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
};

// A new zero-filled message of `size` bytes with flag, length, type and the
// two ids set; an empty Packet (after its log line) for size 0, a size above
// kMaxMessageSize or a failed allocation.
Packet new_packet(size_t size, uint16_t type, const MsgIds& ids = {});

}  // namespace zc::protocol
