// Little-endian field access for cloud messages, bounds-checked on both sides.
//
// Received bytes are untrusted: a MsgReader never reads outside its block. A
// read past the end yields zero (or an empty text) and marks the reader short,
// so a parser reads all its fields and then asks ok() once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace zc::protocol {

inline constexpr uint16_t cld_msg_header_flag = 0x90EB;
inline constexpr size_t kMsgHeaderSize = 20;

class MsgReader {
 public:
  MsgReader(const void* data, size_t size) : p_(static_cast<const uint8_t*>(data)), n_(size) {}

  size_t size() const { return n_; }
  const uint8_t* data() const { return p_; }
  bool ok() const { return !short_; }
  // True when [offset, offset + count) lies inside the block; marks the reader short otherwise.
  bool need(size_t offset, size_t count) {
    if (offset <= n_ && count <= n_ - offset) return true;
    short_ = true;
    return false;
  }

  uint8_t u8(size_t off) { return need(off, 1) ? p_[off] : 0; }
  uint16_t u16(size_t off) { return static_cast<uint16_t>(le(off, 2)); }
  uint32_t u32(size_t off) { return static_cast<uint32_t>(le(off, 4)); }
  uint64_t u64(size_t off) { return le(off, 8); }
  double f64(size_t off) {
    const uint64_t bits = le(off, 8);
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
  }
  // A zero-padded text field of `width` bytes: the bytes up to the first NUL.
  std::string text(size_t off, size_t width) {
    if (!need(off, width)) return {};
    const auto* start = reinterpret_cast<const char*>(p_ + off);
    const void* nul = std::memchr(start, 0, width);
    return std::string(start, nul ? static_cast<const char*>(nul) - start : width);
  }
  // `count` raw bytes (a text run piece or a file); empty view when out of range.
  std::string_view bytes(size_t off, size_t count) {
    if (!need(off, count)) return {};
    return {reinterpret_cast<const char*>(p_ + off), count};
  }

 private:
  uint64_t le(size_t off, size_t width) {
    if (!need(off, width)) return 0;
    uint64_t v = 0;
    for (size_t i = width; i-- > 0;) v = (v << 8) | p_[off + i];
    return v;
  }

  const uint8_t* p_;
  size_t n_;
  bool short_ = false;
};

// Writes fields into a message block that the builder sized itself; a write
// that would not fit is skipped (a builder bug, caught by the size tests).
class MsgWriter {
 public:
  MsgWriter(void* data, size_t size) : p_(static_cast<uint8_t*>(data)), n_(size) {}

  void u8(size_t off, uint8_t v) { le(off, v, 1); }
  void u16(size_t off, uint16_t v) { le(off, v, 2); }
  void u32(size_t off, uint32_t v) { le(off, v, 4); }
  void u64(size_t off, uint64_t v) { le(off, v, 8); }
  void f64(size_t off, double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    le(off, bits, 8);
  }
  // A text cut to `width` bytes, zero-padded (no terminator when it fills the field).
  void text(size_t off, size_t width, std::string_view s) {
    if (!fits(off, width)) return;
    const size_t n = s.size() < width ? s.size() : width;
    std::memcpy(p_ + off, s.data(), n);
    std::memset(p_ + off + n, 0, width - n);
  }
  void bytes(size_t off, const void* src, size_t count) {
    if (count && fits(off, count)) std::memcpy(p_ + off, src, count);
  }

 private:
  bool fits(size_t off, size_t count) const { return off <= n_ && count <= n_ - off; }
  void le(size_t off, uint64_t v, size_t width) {
    if (!fits(off, width)) return;
    for (size_t i = 0; i < width; ++i, v >>= 8) p_[off + i] = static_cast<uint8_t>(v);
  }

  uint8_t* p_;
  size_t n_;
};

// The 20-byte header at the start of every message.
struct MsgHeader {
  uint16_t flag = cld_msg_header_flag;
  uint32_t length = 0;
  uint16_t type = 0;
  uint32_t user_id = 0;
  uint64_t machine_id = 0;
};

inline MsgHeader read_header(MsgReader& r) {
  MsgHeader h;
  h.flag = r.u16(0);
  h.length = r.u32(2);
  h.type = r.u16(6);
  h.user_id = r.u32(8);
  h.machine_id = r.u64(12);
  return h;
}

inline void write_header(MsgWriter& w, const MsgHeader& h) {
  w.u16(0, h.flag);
  w.u32(2, h.length);
  w.u16(6, h.type);
  w.u32(8, h.user_id);
  w.u64(12, h.machine_id);
}

}  // namespace zc::protocol
