// Extra handshakes of a stepped paired rendezvous towards addresses that are
// not among its candidates: the port guesses sent to a peer whose NAT gives
// every destination a new port.
#include <mutex>
#include <vector>

#include "transport/core.h"
#include "transport/peer_ip.h"
#include "transport/send_queue.h"
#include "transport/udt_exception.h"

namespace zc::transport {

int CUDT::rendezvous_probe(const sockaddr* to) {
  std::lock_guard<std::mutex> lock(m_connection_lock);
  if (m_rendezvous_targets.empty()) throw CUDTException(UdtErrorCode::kUnsupported, 0);
  if (!m_connecting || m_connected || m_broken || m_closing || !m_candidates_pending) return 1;
  std::vector<char> buf(static_cast<size_t>(m_payload_size.load()));
  int size = static_cast<int>(buf.size());
  int32_t dest = 0;
  {
    std::lock_guard<std::mutex> record(m_record_lock);
    CHandshakeRecord copy = m_request;
    ip_to_words(to, copy.m_peer_ip, m_ip_version);
    copy.serialize_extended(buf.data(), size);
    dest = m_peer_record.m_socket_id;
  }
  CUdtPacket packet;
  packet.pack(kCtlPairedHandshake, nullptr, buf.data(), size);
  packet.set_id(dest);
  m_send_queue->sendto(to, packet);
  return 0;
}

}  // namespace zc::transport
