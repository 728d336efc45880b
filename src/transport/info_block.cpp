/*
 * Matches and hashes a record by its address alone, so measured values never affect either result.
 */
#include "transport/info_block.h"

namespace zc::transport {

bool CInfoBlock::operator==(const CInfoBlock& other) const {
  if (m_ip_version != other.m_ip_version) return false;
  if (m_ip_version == AF_INET) return m_ip[0] == other.m_ip[0];
  for (int i = 0; i < 4; ++i)
    if (m_ip[i] != other.m_ip[i]) return false;
  return true;
}

int CInfoBlock::key() const {
  // A first word of 0x80000000 or more gives a negative key, which CPathCache declines.
  if (m_ip_version == AF_INET) return static_cast<int>(m_ip[0]);
  return static_cast<int>(m_ip[0] + m_ip[1] + m_ip[2] + m_ip[3]);
}

}  // namespace zc::transport
