/*
 * Collects stream bytes in one buffer and cuts messages off its front by the length in their
 * headers. After each feed, call next until it returns false, then check broken, since false alone
 * does not tell an incomplete message from a broken stream.
 */
#include "frame_assembler.h"

#include "protocol/wire.h"

namespace zc::devcloud {

using protocol::kMsgHeaderSize;

bool FrameAssembler::feed(std::span<const uint8_t> bytes) {
  if (broken_) return false;
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  return true;
}

bool FrameAssembler::next(std::vector<uint8_t>& out) {
  if (broken_ || buffered() < kMsgHeaderSize) return false;
  protocol::MsgReader r(buf_.data() + pos_, buffered());
  const protocol::MsgHeader h = protocol::read_header(r);
  if (h.flag != protocol::cld_msg_header_flag || h.length < kMsgHeaderSize || h.length > max_) {
    broken_ = true;
    buf_.clear();
    pos_ = 0;
    return false;
  }
  // Nothing is consumed here, so the same header is read again after more bytes arrive.
  if (buffered() < h.length) return false;
  out.assign(buf_.begin() + pos_, buf_.begin() + pos_ + h.length);
  pos_ += h.length;
  // Compact once the consumed prefix dominates, so a long stream stays bounded.
  if (pos_ > 65536 && pos_ * 2 > buf_.size()) {
    buf_.erase(buf_.begin(), buf_.begin() + pos_);
    pos_ = 0;
  }
  return true;
}

}  // namespace zc::devcloud
