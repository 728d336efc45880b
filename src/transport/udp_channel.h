// The single UDP socket that every transport socket of one local port shares.
// Its I/O calls are virtual: the tests put a simulated link behind them.
#pragma once

#include "platform/udp_batch.h"
#include "platform/udp_socket.h"
#include "transport/packet.h"

namespace zc::transport {

class CUdpChannel {
 public:
  static constexpr int kDefaultBufferBytes = 65536;
  // recvfrom waits at most this long for a datagram, and recv_batch by default.
  static constexpr int kRecvWaitMs = 10;

  explicit CUdpChannel(int version = AF_INET);
  virtual ~CUdpChannel();
  CUdpChannel(const CUdpChannel&) = delete;
  CUdpChannel& operator=(const CUdpChannel&) = delete;

  // Take effect at open().
  void set_send_buffer(int bytes) { m_send_buffer = bytes; }
  void set_recv_buffer(int bytes) { m_recv_buffer = bytes; }

  // Binds to addr (the wildcard address and an ephemeral port when null) and
  // applies the socket options. Raises CUDTException 1000 or 1003.
  virtual void open(const sockaddr* addr = nullptr);
  virtual void close();
  virtual void local_address(sockaddr* addr) const;

  // Header and payload as one datagram; bytes sent (header included) or -1.
  // The packet's words are back in host order when this returns.
  virtual int sendto(const sockaddr* addr, CUdtPacket& packet) const;
  // packets[i] to addrs[i], i < n, in as few system calls as the kernel
  // allows (segmentation offload for runs to one peer, then sendmmsg, then one
  // sendmsg each; each step down is logged once). The datagrams the kernel
  // took. The packets' words are back in host order when this returns.
  virtual int sendto_batch(CUdtPacket* const* packets, const sockaddr* const* addrs, int n);
  platform::UdpSendPath send_path() const { return m_batch.path(); }
  uint64_t send_calls() const { return m_batch.system_calls(); }

  // At most one datagram, into the packet's payload buffer with its current
  // length as capacity; waits at most kRecvWaitMs. The payload length, or -1
  // (then the packet's length is -1 too).
  virtual int recvfrom(sockaddr* addr, CUdtPacket& packet) const;

  // Datagrams per batched read at most.
  static constexpr int kRecvBatch = platform::UdpBatchSender::kMaxBatch;
  // Up to n datagrams (n <= kRecvBatch), waiting at most wait_ms (at least 1)
  // for the first and not at all for the rest: datagram i into packets[i] (payload
  // capacity = its current length) from from[i], with its arrival time. The
  // number of slots filled (0 when nothing came, -1 when the receive failed);
  // a filled slot that holds no usable packet (shorter than the header, or
  // truncated) has length -1.
  virtual int recv_batch(CUdtPacket* const* packets, sockaddr_storage* from, int n,
                         int wait_ms = kRecvWaitMs);
  // Ends a receive wait in progress (or the next one) early: a runt datagram
  // to the channel's own address, which the receive worker drops.
  virtual void wake_receiver();

  int version() const { return m_version; }
  socklen_t address_size() const { return m_addr_size; }

 private:
  int m_version;
  socklen_t m_addr_size;
  platform::UdpSocket m_socket = platform::kNoUdpSocket;
  int m_send_buffer = kDefaultBufferBytes;
  int m_recv_buffer = kDefaultBufferBytes;
  int m_wait_ms = kRecvWaitMs;  // the socket's receive timeout (receive worker only)
  // Bounds the next blocking read (one system call when it changes).
  void set_recv_wait(int ms);
  platform::UdpBatchSender m_batch;
  platform::UdpInDatagram m_in[kRecvBatch];  // receive worker only
};

}  // namespace zc::transport
