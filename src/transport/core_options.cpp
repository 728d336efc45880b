// Socket options and their rules.
#include <cstring>

#include "platform/sys_error.h"
#include "transport/core.h"
#include "transport/udt.h"
#include "transport/udt_cc.h"
#include "transport/udt_exception.h"

namespace zc::transport {
namespace {

// Accepts a value longer than T and reads only its first bytes. The copy through memcpy means the
// caller's pointer needs no particular alignment.
template <typename T>
T read_value(const void* value, int len) {
  if (!value || len < static_cast<int>(sizeof(T)))
    throw CUDTException(UdtErrorCode::kBadParameters, 0);
  T v;
  std::memcpy(&v, value, sizeof v);
  return v;
}

// The flags travel as one-byte bools; an int is accepted too.
bool read_flag(const void* value, int len) {
  if (!value || len < 1) throw CUDTException(UdtErrorCode::kBadParameters, 0);
  // The length picks the form: with four bytes or more the whole int counts, so 256 is true
  // although its lowest byte is zero. With one to three bytes only the first is looked at.
  if (len >= static_cast<int>(sizeof(int))) return read_value<int>(value, len) != 0;
  return *static_cast<const uint8_t*>(value) != 0;
}

}  // namespace

void CUDT::set_option(int opt, const void* value, int len) {
  if (m_broken || m_closing) throw CUDTException(UdtErrorCode::kConnectionBroken, 0);
  // send() and recv() keep their lock while they wait for room or data, so an option set during a
  // blocked call waits here until that call returns.
  std::lock_guard<std::mutex> connection(m_connection_lock);
  std::lock_guard<std::mutex> send(m_send_lock);
  std::lock_guard<std::mutex> recv(m_recv_lock);
  const bool busy = m_connecting || m_connected;
  switch (opt) {
    case UDT_MSS: {
      if (m_opened) throw CUDTException(UdtErrorCode::kBoundSocket, 0);
      const int mss = read_value<int>(value, len);
      if (mss < 28 + CHandshakeRecord::kSize) throw CUDTException(UdtErrorCode::kBadParameters, 0);
      m_mss = mss;
      // A packet must fit both UDP buffers, so a larger size needs those raised first: 9000 with a
      // 1500-byte buffer becomes 1500.
      if (m_mss > m_udp_send_buffer) m_mss = m_udp_send_buffer;
      if (m_mss > m_udp_recv_buffer) m_mss = m_udp_recv_buffer;
      break;
    }
    case UDT_SNDSYN:
      m_blocking_send = read_flag(value, len);
      break;
    case UDT_RCVSYN:
      m_blocking_recv = read_flag(value, len);
      break;
    case UDT_CC: {
      if (busy) throw CUDTException(UdtErrorCode::kBoundSocket, 0);
      if (!value) throw CUDTException(UdtErrorCode::kBadParameters, 0);
      // The value is the factory itself, not a pointer to it, and len is ignored. The socket keeps
      // the clone.
      auto* factory = static_cast<CCCVirtualFactory*>(const_cast<void*>(value));
      m_cc_factory = factory->clone();
      break;
    }
    case UDT_FC: {
      if (busy) throw CUDTException(UdtErrorCode::kConnectedSocket, 0);
      const int fc = read_value<int>(value, len);
      if (fc < 1) throw CUDTException(UdtErrorCode::kBadParameters, platform::last_system_error());
      m_flow_window_limit = fc < 32 ? 32 : fc;
      break;
    }
    case UDT_SNDBUF: {
      if (m_opened) throw CUDTException(UdtErrorCode::kBoundSocket, 0);
      const int bytes = read_value<int>(value, len);
      if (bytes < 1) throw CUDTException(UdtErrorCode::kBadParameters, 0);
      // Counted in packets, as send() compares it with used blocks: at an m_mss of 1500, 65536 /
      // 1472 gives 44.
      m_send_buffer_packets = bytes / (m_mss - 28);
      break;
    }
    case UDT_RCVBUF: {
      if (m_opened) throw CUDTException(UdtErrorCode::kBoundSocket, 0);
      const int bytes = read_value<int>(value, len);
      if (bytes < 1) throw CUDTException(UdtErrorCode::kBadParameters, 0);
      const int packet = m_mss - 28;
      // At least 32 packets: with 1472 bytes each, 40000 gives 32 and 100000 gives 67. The flow
      // window limit then caps it, so a higher UDT_FC must be set before this option.
      m_recv_buffer_packets = bytes > packet * 32 ? bytes / packet : 32;
      if (m_recv_buffer_packets > m_flow_window_limit) m_recv_buffer_packets = m_flow_window_limit;
      break;
    }
    case UDT_LINGER: {
      if (!value || len < 4) throw CUDTException(UdtErrorCode::kBadParameters, 0);
      uint16_t l[2];
      std::memcpy(l, value, sizeof l);
      m_linger_on = l[0];
      m_linger_seconds = l[1];
      break;
    }
    case UDP_SNDBUF:
    case UDP_RCVBUF: {
      if (m_opened) throw CUDTException(UdtErrorCode::kBoundSocket, 0);
      int bytes = read_value<int>(value, len);
      // Raised to m_mss, the other half of the rule kept under UDT_MSS.
      if (bytes < m_mss) bytes = m_mss;
      (opt == UDP_SNDBUF ? m_udp_send_buffer : m_udp_recv_buffer) = bytes;
      break;
    }
    case UDT_RENDEZVOUS:
      if (busy) throw CUDTException(UdtErrorCode::kBoundSocket, 0);
      m_rendezvous = read_flag(value, len);
      break;
    case UDT_SNDTIMEO:
      // Milliseconds; a negative value makes a blocking send() wait without limit.
      m_send_timeout = read_value<int>(value, len);
      break;
    case UDT_RCVTIMEO:
      m_recv_timeout = read_value<int>(value, len);
      break;
    case UDT_REUSEADDR:
      if (m_opened) throw CUDTException(UdtErrorCode::kBoundSocket, 0);
      m_reuse_address = read_flag(value, len);
      break;
    case UDT_MAXBW:
      // Bytes per second, applied by update_rate() as a floor on the packet interval: 1500000 at
      // an m_mss of 1500 gives 1000 µs. Zero or less sets no floor.
      m_max_bandwidth = len >= 8 ? read_value<int64_t>(value, len) : read_value<int>(value, len);
      break;
    default:
      throw CUDTException(UdtErrorCode::kUnsupported, 0);
  }
}

}  // namespace zc::transport
