// Shared pieces of the framing tests.
#pragma once

#include <cstdint>
#include <vector>

#include "protocol/frame.h"
#include "protocol/packet.h"

namespace zc::protocol::test {

inline constexpr int kCloudSocket = 7;
inline constexpr int kPeerSocket = 0x1234;

class FakeSession : public FrameSession {
 public:
  int cloud_socket() const override { return kCloudSocket; }
  void on_received(int socket) override { received.push_back(socket); }
  std::vector<int> received;
};

inline std::vector<uint8_t> bytes_of(const Packet& p) { return {p.data(), p.data() + p.size()}; }

// A message of `size` bytes whose payload counts up from 1, so pieces are told apart.
inline Packet numbered(uint16_t type, size_t size, const MsgIds& ids = {}) {
  Packet p = new_packet(size, type, ids);
  for (size_t i = kMsgHeaderSize; i < size; ++i) p.data()[i] = static_cast<uint8_t>(i + 1);
  return p;
}

}  // namespace zc::protocol::test
