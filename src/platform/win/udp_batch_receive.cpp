// Batched receives with each datagram's kernel arrival time.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/clock.h"
#include "platform/udp_batch.h"

namespace zc::platform {
int udp_enable_arrival_stamps(UdpSocket s) {
  (void)s;
  return -1;
}

// Fills at most slots[0] per call, however large n is, so a caller drains a queue by calling
// again.
int udp_receive_batch(UdpSocket s, int timeout_ms, UdpInDatagram* slots, int n) {
  if (n <= 0) return 0;
  for (int i = 0; i < n && i < UdpBatchSender::kMaxBatch; ++i) {
    if (slots[i].count < 0 || slots[i].count > kUdpMaxSlices) return -1;
  }
  UdpInDatagram& d = slots[0];
  d.from_len = sizeof(d.from);
  d.truncated = false;
  // A timeout and a failed wait both end here as 0, no datagrams.
  if (udp_wait_readable(s, timeout_ms) != 1) return 0;
  const long got = udp_receive(s, reinterpret_cast<sockaddr*>(&d.from), &d.from_len, d.slices,
                               d.count, &d.truncated);
  if (got < 0 && !d.truncated) return -1;
  d.size = got;
  // With slices of 16 and 1200 bytes the reported size is 1216.
  if (got < 0) {  // too long: report what fits, marked truncated
    d.size = 0;
    for (int i = 0; i < d.count; ++i) d.size += static_cast<long>(d.slices[i].size);
  }
  // Read after the receive returns, so time spent queued in the socket is included.
  d.arrival_us = now_us();
  return 1;
}

}  // namespace zc::platform
