// The handshake record: sixteen host-order 32-bit fields, serialised as the
// 48-byte payload of a type-0 handshake or the 64-byte payload of a type-9 one.
#pragma once

#include <cstdint>

namespace zc::transport {

class CHandshakeRecord {
 public:
  static constexpr int kSize = 48;
  static constexpr int kExtendedSize = 64;

  // Request types (field 5).
  static constexpr int32_t kRegularRequest = 1;
  static constexpr int32_t kRendezvousRequest = 0;
  static constexpr int32_t kResponse = -1;
  static constexpr int32_t kConnectedResponse = -2;
  static constexpr int32_t kRejected = 1002;

  int32_t m_version = 0;
  int32_t m_sock_type = 0;
  int32_t m_isn = 0;
  int32_t m_mss = 0;
  int32_t m_flow_window = 0;
  int32_t m_req_type = 0;
  int32_t m_socket_id = 0;
  int32_t m_cookie = 0;
  uint32_t m_peer_ip[4] = {0, 0, 0, 0};
  // Two 64-bit identifiers, low word first: (m_pair[0], m_pair[1]), (m_pair[2], m_pair[3]).
  uint32_t m_pair[4] = {0, 0, 0, 0};

  // Fields 0..11 into buf; `size` is the room in buf and becomes 48. -1 when short.
  int serialize(char* buf, int& size) const;
  // Fields 0..11 from at least 48 bytes; -1 (record unchanged) when shorter.
  int deserialize(const char* buf, int size);
  // The same with all sixteen fields and 64 bytes.
  int serialize_extended(char* buf, int& size) const;
  int deserialize_extended(const char* buf, int size);

  // Both pair identifiers are set, so the record travels in its 64-byte form.
  bool has_pair_words() const {
    return (m_pair[0] != 0 || m_pair[1] != 0) && (m_pair[2] != 0 || m_pair[3] != 0);
  }

 private:
  void to_words(uint32_t w[16]) const;
  void from_words(const uint32_t w[16], int count);
};

}  // namespace zc::transport
