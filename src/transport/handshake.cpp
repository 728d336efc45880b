/*
 * Converts a handshake record between its fields and a flat array of sixteen words, which one
 * memcpy moves to or from the payload buffer. Both forms share one word order, so the short form
 * is exactly the first twelve words of the long one. Words are copied in host order, with no byte
 * swapping here.
 */
#include "transport/handshake.h"

#include <cstring>

namespace zc::transport {

void CHandshakeRecord::to_words(uint32_t w[16]) const {
  w[0] = static_cast<uint32_t>(m_version);
  w[1] = static_cast<uint32_t>(m_sock_type);
  w[2] = static_cast<uint32_t>(m_isn);
  w[3] = static_cast<uint32_t>(m_mss);
  w[4] = static_cast<uint32_t>(m_flow_window);
  w[5] = static_cast<uint32_t>(m_req_type);
  w[6] = static_cast<uint32_t>(m_socket_id);
  w[7] = static_cast<uint32_t>(m_cookie);
  for (int i = 0; i < 4; ++i) w[8 + i] = m_peer_ip[i];
  for (int i = 0; i < 4; ++i) w[12 + i] = m_pair[i];
}

// The indexes must mirror to_words exactly; a field moved in only one of them would be read back
// as another field.
void CHandshakeRecord::from_words(const uint32_t w[16], int count) {
  m_version = static_cast<int32_t>(w[0]);
  m_sock_type = static_cast<int32_t>(w[1]);
  m_isn = static_cast<int32_t>(w[2]);
  m_mss = static_cast<int32_t>(w[3]);
  m_flow_window = static_cast<int32_t>(w[4]);
  m_req_type = static_cast<int32_t>(w[5]);
  m_socket_id = static_cast<int32_t>(w[6]);
  m_cookie = static_cast<int32_t>(w[7]);
  for (int i = 0; i < 4; ++i) m_peer_ip[i] = w[8 + i];
  // With a count of 12 the pair words keep what they held before, so reusing a record for a short
  // handshake does not clear them.
  if (count == 16)
    for (int i = 0; i < 4; ++i) m_pair[i] = w[12 + i];
}

int CHandshakeRecord::serialize(char* buf, int& size) const {
  // On entry size is the room and on success the bytes written; a failure leaves both size and buf
  // untouched.
  if (buf == nullptr || size < kSize) return -1;
  uint32_t w[16];
  to_words(w);
  std::memcpy(buf, w, kSize);
  size = kSize;
  return 0;
}

int CHandshakeRecord::deserialize(const char* buf, int size) {
  if (buf == nullptr || size < kSize) return -1;
  uint32_t w[16] = {};
  std::memcpy(w, buf, kSize);
  from_words(w, 12);
  return 0;
}

int CHandshakeRecord::serialize_extended(char* buf, int& size) const {
  if (buf == nullptr || size < kExtendedSize) return -1;
  uint32_t w[16];
  to_words(w);
  std::memcpy(buf, w, kExtendedSize);
  size = kExtendedSize;
  return 0;
}

int CHandshakeRecord::deserialize_extended(const char* buf, int size) {
  if (buf == nullptr || size < kExtendedSize) return -1;
  uint32_t w[16];
  std::memcpy(w, buf, kExtendedSize);
  from_words(w, 16);
  return 0;
}

}  // namespace zc::transport
