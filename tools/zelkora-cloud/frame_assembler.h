// Cuts a received byte stream into whole framed messages. A header with a
// wrong flag or a length below 20 or above the limit cannot be framed: the
// stream is broken from then on and the connection must be closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zc::devcloud {

class FrameAssembler {
 public:
  explicit FrameAssembler(size_t max_length) : max_(max_length) {}

  // Appends bytes; false once the stream is broken.
  bool feed(std::span<const uint8_t> bytes);
  // The next whole message, or false when none is complete yet.
  bool next(std::vector<uint8_t>& out);
  bool broken() const { return broken_; }
  // Applies from the next message on (a login raises the limit).
  void set_max(size_t max_length) { max_ = max_length; }
  size_t buffered() const { return buf_.size() - pos_; }

 private:
  size_t max_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  bool broken_ = false;
};

}  // namespace zc::devcloud
