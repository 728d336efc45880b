// Batched sends on Windows: one datagram per call, the only way it has.
#include "platform/udp_batch.h"

namespace zc::platform {

// One way of sending, so nothing to refuse.
void set_refused_send_paths(unsigned mask) { (void)mask; }
void set_send_control_observer(UdpControlObserver observer) { (void)observer; }

UdpSendPath UdpBatchSender::first_path() { return UdpSendPath::kSingle; }

int UdpBatchSender::send_planned(UdpSocket s, const UdpOutDatagram* d, int n, bool segment,
                                 int* consumed) {
  (void)segment;
  (void)n;
  int err = 0;
  *consumed = 1;
  if (send_one(s, d[0], &err) == 0) return 1;
  m_refused.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

}  // namespace zc::platform
