/*
 * Moves packets between the caller's buffers and one UDP socket, which open creates and close
 * gives up. Headers travel in network byte order, and so do the payload words of packets with a
 * nonzero flag; other payloads pass through untouched. Conversion happens inside the caller's
 * packet: the send paths swap, send and swap back, while the receive paths swap once after a good
 * read. On receive a packet's length has two meanings, the room for payload going in and the
 * payload size, or -1 for an unusable datagram, coming out.
 */
#include "transport/udp_channel.h"

#include <cstring>

#include "log/debug_log.h"
#include "transport/peer_ip.h"
#include "transport/udt_exception.h"

namespace zc::transport {
namespace {

uint32_t swap_word(uint32_t w) { return htonl(w); }  // htonl and ntohl are the same swap

// Swaps whole 32-bit words only: a 10-byte payload has words 0 and 1 swapped and its last 2 bytes
// left alone. A second call undoes the first, so one function serves both directions. The memcpy
// keeps this valid for a payload that is not 4-byte aligned.
void convert_payload(CUdtPacket& packet) {
  char* p = packet.payload();
  const int words = packet.length() / 4;
  for (int i = 0; i < words; ++i) {
    uint32_t w;
    std::memcpy(&w, p + 4 * i, 4);
    w = swap_word(w);
    std::memcpy(p + 4 * i, &w, 4);
  }
}

void header_to_network(CUdtPacket& packet) {
  for (uint32_t& w : packet.m_header) w = htonl(w);
}

void header_to_host(CUdtPacket& packet) {
  for (uint32_t& w : packet.m_header) w = ntohl(w);
}

}  // namespace

// Callback given to m_batch in the constructor with a null context, hence the unnamed first
// parameter.
void log_step_down(void*, platform::UdpSendPath from, platform::UdpSendPath to, int error) {
  debug_log("udp channel: %s refused (error %d), sending by %s\n",
            platform::udp_send_path_name(from), error, platform::udp_send_path_name(to));
}

CUdpChannel::CUdpChannel(int version)
    : m_version(version), m_addr_size(addr_size(version)), m_batch(&log_step_down, nullptr) {}

CUdpChannel::~CUdpChannel() { close(); }

// A null addr binds to the wildcard address of the channel's IP version. Any step that ends in
// fail() throws with the socket already closed.
void CUdpChannel::open(const sockaddr* addr) {
  m_socket = platform::udp_create(m_version);
  if (m_socket == platform::kNoUdpSocket)
    throw CUDTException(UdtErrorCode::kSetupFailure, platform::last_socket_error());

  auto fail = [this] {
    // Read before closing, since udp_close may overwrite the last error.
    const int err = platform::last_socket_error();
    platform::udp_close(m_socket);
    m_socket = platform::kNoUdpSocket;
    throw CUDTException(UdtErrorCode::kSetupUdpSocket, err);
  };
  if (addr != nullptr) {
    if (platform::udp_bind(m_socket, addr, m_addr_size) != 0) fail();
  } else {
    sockaddr_storage any{};
    socklen_t len = 0;
    if (platform::udp_wildcard_address(m_version, &any, &len) != 0) fail();
    if (platform::udp_bind(m_socket, reinterpret_cast<sockaddr*>(&any), len) != 0) fail();
  }
  if (platform::udp_set_buffers(m_socket, m_recv_buffer, m_send_buffer) != 0) fail();
  // Bounds recvfrom's blocking read (on Windows its own readiness wait does).
  if (platform::udp_set_recv_timeout(m_socket, 0, kRecvWaitMs * 1000) != 0) fail();
  // Without kernel stamps a batch's datagrams share the time of the read.
  platform::udp_enable_arrival_stamps(m_socket);
}

void CUdpChannel::close() {
  platform::udp_close(m_socket);
  // With the handle reset, set_recv_wait and wake_receiver return early instead of using a closed
  // socket.
  m_socket = platform::kNoUdpSocket;
}

void CUdpChannel::local_address(sockaddr* addr) const {
  socklen_t len = m_addr_size;
  platform::udp_local_address(m_socket, addr, &len);
}

// Returns the bytes sent, header included, or -1. The packet is in network order during the call,
// so no other thread may read it until this returns.
int CUdpChannel::sendto(const sockaddr* addr, CUdtPacket& packet) const {
  // Remembered now because the header is about to be swapped, and the restore below must make the
  // same choice.
  const bool control = packet.flag() != 0;
  const int payload = packet.length() > 0 ? packet.length() : 0;
  header_to_network(packet);
  if (control) convert_payload(packet);

  platform::IoSlice slices[2] = {{packet.m_header, kHeaderSize},
                                 {packet.payload(), static_cast<size_t>(payload)}};
  const long sent = platform::udp_send(m_socket, addr, m_addr_size, slices, payload > 0 ? 2 : 1);

  header_to_host(packet);
  if (control) convert_payload(packet);
  return sent < 0 ? -1 : static_cast<int>(sent);
}

// Sends in chunks of at most kMaxBatch and returns the sum of what the chunks report. A chunk that
// falls short does not stop the later ones. As in sendto, the packets must not be shared during
// the call.
int CUdpChannel::sendto_batch(CUdtPacket* const* packets, const sockaddr* const* addrs, int n) {
  platform::IoSlice slices[platform::UdpBatchSender::kMaxBatch][2];
  platform::UdpOutDatagram out[platform::UdpBatchSender::kMaxBatch];
  bool control[platform::UdpBatchSender::kMaxBatch];
  int total = 0;
  while (n > 0) {
    const int k = n < platform::UdpBatchSender::kMaxBatch ? n : platform::UdpBatchSender::kMaxBatch;
    for (int i = 0; i < k; ++i) {
      CUdtPacket& p = *packets[i];
      const int payload = p.length() > 0 ? p.length() : 0;
      control[i] = p.flag() != 0;
      header_to_network(p);
      if (control[i]) convert_payload(p);
      slices[i][0] = {p.m_header, kHeaderSize};
      slices[i][1] = {p.payload(), static_cast<size_t>(payload)};
      // out[i] points into slices, so both arrays have to outlive the send call below.
      out[i] = {addrs[i], m_addr_size, slices[i], payload > 0 ? 2 : 1};
    }
    total += m_batch.send(m_socket, out, k);
    for (int i = 0; i < k; ++i) {
      CUdtPacket& p = *packets[i];
      header_to_host(p);
      if (control[i]) convert_payload(p);
    }
    packets += k;
    addrs += k;
    n -= k;
  }
  return total;
}

// Returns the payload size, 0 for a bare header, or -1 on timeout, error, a datagram shorter than
// a header or one too big for the buffer. The length must be set back to the capacity before the
// packet is reused.
int CUdpChannel::recvfrom(sockaddr* addr, CUdtPacket& packet) const {
  const int capacity = packet.length() > 0 ? packet.length() : 0;
  packet.set_length(-1);

  platform::IoSlice slices[2] = {{packet.m_header, kHeaderSize},
                                 {packet.payload(), static_cast<size_t>(capacity)}};
  const int count = capacity > 0 ? 2 : 1;
  socklen_t len = m_addr_size;
  bool truncated = false;
  // One blocking read bounded by the socket's receive timeout: one system
  // call per datagram, where a readiness wait first would take two.
  const long got =
      platform::udp_receive_waiting(m_socket, m_wait_ms, addr, &len, slices, count, &truncated);
  if (got < kHeaderSize || truncated) return -1;

  packet.set_length(static_cast<int>(got - kHeaderSize));
  header_to_host(packet);
  // The flag is tested only after the header is back in host order.
  if (packet.flag() != 0) convert_payload(packet);
  return packet.length();
}

void CUdpChannel::set_recv_wait(int ms) {
  // A socket receive timeout of zero means wait forever, so 1 ms is the floor.
  if (ms < 1) ms = 1;
  if (ms == m_wait_ms || m_socket == platform::kNoUdpSocket) return;
  // Splits into seconds and microseconds: 1500 ms becomes 1 s and 500000 µs. m_wait_ms changes
  // only on success, so a failed call is tried again next time.
  if (platform::udp_set_recv_timeout(m_socket, ms / 1000, (ms % 1000) * 1000L) == 0) m_wait_ms = ms;
}

// Ends a blocking receive early by sending the socket a one-byte datagram. Being shorter than a
// header, it is never delivered as a packet: recvfrom returns -1 and recv_batch gives it length
// -1.
void CUdpChannel::wake_receiver() {
  sockaddr_storage self{};
  socklen_t len = m_addr_size;
  if (m_socket == platform::kNoUdpSocket ||
      platform::udp_local_address(m_socket, reinterpret_cast<sockaddr*>(&self), &len) != 0)
    return;
  // Bound to the wildcard address: its loopback reaches the same socket.
  if (self.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&self);
    if (a->sin_addr.s_addr == htonl(INADDR_ANY)) a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  } else if (self.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&self);
    if (IN6_IS_ADDR_UNSPECIFIED(&a->sin6_addr)) a->sin6_addr = in6addr_loopback;
  }
  char runt = 0;
  platform::IoSlice slice{&runt, 1};
  platform::udp_send(m_socket, reinterpret_cast<const sockaddr*>(&self), len, &slice, 1);
}

// Returns how many datagrams were read, unusable ones included, so the caller must check each
// packet's length for -1. Packets beyond that count keep their capacity as length.
int CUdpChannel::recv_batch(CUdtPacket* const* packets, sockaddr_storage* from, int n,
                            int wait_ms) {
  // m_in is filled by index, so n is held to kRecvBatch.
  n = n < kRecvBatch ? n : kRecvBatch;
  set_recv_wait(wait_ms);
  for (int i = 0; i < n; ++i) {
    CUdtPacket& p = *packets[i];
    const int capacity = p.length() > 0 ? p.length() : 0;
    platform::UdpInDatagram& d = m_in[i];
    d.slices[0] = {p.m_header, kHeaderSize};
    d.slices[1] = {p.payload(), static_cast<size_t>(capacity)};
    d.count = capacity > 0 ? 2 : 1;
  }
  const int got = platform::udp_receive_batch(m_socket, m_wait_ms, m_in, n);
  for (int i = 0; i < got; ++i) {
    CUdtPacket& p = *packets[i];
    const platform::UdpInDatagram& d = m_in[i];
    from[i] = d.from;
    if (d.size < kHeaderSize || d.truncated) {
      p.set_length(-1);
      continue;
    }
    p.set_length(static_cast<int>(d.size - kHeaderSize));
    p.set_arrival(d.arrival_us);
    header_to_host(p);
    if (p.flag() != 0) convert_payload(p);
  }
  return got;
}

}  // namespace zc::transport
