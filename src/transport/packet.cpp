/*
 * Builds control packets, copies packets and checks control payload lengths. pack fills word 0,
 * for some types word 1, and points the payload at the caller's buffer without copying it, so that
 * buffer must outlive the packet's use. The time stamp and destination id are left to the caller.
 * clone allocates its own payload storage, while copy_from writes into storage the target already
 * has.
 */
#include "transport/packet.h"

#include <cstring>

namespace zc::transport {

void CUdtPacket::pack(int type, const int32_t* info, void* payload, int size) {
  // This resets the whole word, including the low 16 bits: type 2 gives 0x80020000.
  m_header[0] = 0x80000000u | (static_cast<uint32_t>(type & 0x7FFF) << 16);
  const uint32_t word = info ? static_cast<uint32_t>(*info) : 0u;
  m_spare = 0;
  switch (type) {
    case kCtlHandshake:
    case kCtlLossReport:
    case kCtlPairedHandshake:
      set_payload(static_cast<char*>(payload), size);
      break;
    case kCtlAck:
      // Without info, word 1 keeps its earlier value, unlike the types below that write 0.
      if (info) m_header[1] = word;
      set_payload(static_cast<char*>(payload), size);
      break;
    case kCtlKeepAlive:
    case kCtlCongestionWarning:
    case kCtlShutdown:
      // The four zero bytes live inside the packet itself, so the pointer holds as long as the
      // packet does.
      set_payload(reinterpret_cast<char*>(&m_spare), 4);
      break;
    case kCtlAck2:
    case kCtlPeerError:
      m_header[1] = word;
      set_payload(reinterpret_cast<char*>(&m_spare), 4);
      break;
    case kCtlDropRequest:
      m_header[1] = word;
      set_payload(static_cast<char*>(payload), size);
      break;
    case kCtlUserDefined:
      // The low 16 bits of info become what ext_type() returns; 0x12345 is cut to 0x2345.
      m_header[0] |= word & 0xFFFFu;
      if (payload)
        set_payload(static_cast<char*>(payload), size);
      else
        set_payload(reinterpret_cast<char*>(&m_spare), 4);
      break;
    default:
      set_payload(nullptr, 0);
      break;
  }
}

std::unique_ptr<CUdtPacket> CUdtPacket::clone() const {
  auto copy = std::make_unique<CUdtPacket>();
  std::memcpy(copy->m_header, m_header, sizeof(m_header));
  copy->m_arrival = m_arrival;
  // A length of -1 is copied as an empty payload, and the extra byte below keeps the allocation
  // from being zero-sized.
  const int n = m_length > 0 ? m_length : 0;
  copy->m_owned = std::make_unique<char[]>(static_cast<size_t>(n) + 1);
  if (n > 0) std::memcpy(copy->m_owned.get(), m_payload, static_cast<size_t>(n));
  copy->set_payload(copy->m_owned.get(), n);
  return copy;
}

bool CUdtPacket::copy_from(const CUdtPacket& other) {
  const int n = other.m_length > 0 ? other.m_length : 0;
  // m_length is the capacity here and the payload length afterwards: copying 100 bytes into a
  // 1500-byte packet leaves a capacity of 100 until set_length restores it.
  if (n > m_length) return false;
  std::memcpy(m_header, other.m_header, sizeof(m_header));
  m_arrival = other.m_arrival;
  if (n > 0) std::memcpy(m_payload, other.m_payload, static_cast<size_t>(n));
  m_length = n;
  return true;
}

bool control_payload_ok(const CUdtPacket& packet) {
  const int n = packet.length();
  switch (packet.type()) {
    case kCtlHandshake:
      return n >= 48;
    case kCtlPairedHandshake:
      return n >= 64;
    case kCtlAck:
      return n == 4 || n >= 16;  // a light ACK, or a full one with its four words
    case kCtlLossReport:
      return n >= 4;
    case kCtlDropRequest:
      return n >= 8;
    default:
      return n >= 0;
  }
}

}  // namespace zc::transport
