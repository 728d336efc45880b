// Batched sends and their step downs: the part both systems share. The
// system's own batch (send_planned) and first way of sending are in posix/
// and win/.
#include <cerrno>

#include "platform/udp_batch.h"

namespace zc::platform {

const char* udp_send_path_name(UdpSendPath path) {
  switch (path) {
    case UdpSendPath::kSegmentOffload:
      return "segmentation offload";
    case UdpSendPath::kMultiple:
      return "sendmmsg";
    case UdpSendPath::kSingle:
      return "sendmsg";
  }
  return "?";
}

UdpBatchSender::UdpBatchSender(UdpStepDownNotice notice, void* context)
    : m_notice(notice), m_context(context), m_path(static_cast<int>(first_path())) {}

bool UdpBatchSender::valid(const UdpOutDatagram& d) {
  return d.to != nullptr && d.count >= 0 && d.count <= kUdpMaxSlices &&
         (d.count == 0 || d.slices != nullptr);
}

void UdpBatchSender::step_down(UdpSendPath to, int error) {
  int cur = m_path.load(std::memory_order_relaxed);
  while (cur < static_cast<int>(to)) {
    // Only the thread that makes the step tells of it.
    if (m_path.compare_exchange_weak(cur, static_cast<int>(to), std::memory_order_relaxed)) {
      if (m_notice) m_notice(m_context, static_cast<UdpSendPath>(cur), to, error);
      return;
    }
  }
}

int UdpBatchSender::send_one(UdpSocket s, const UdpOutDatagram& d, int* error) {
  long r = -1;
  for (int tries = 0; tries <= kInterruptRetries; ++tries) {
    m_calls.fetch_add(1, std::memory_order_relaxed);
    r = udp_send(s, d.to, d.to_len, d.slices, d.count);
    if (r >= 0) return 0;
    *error = last_socket_error();
    // Only POSIX reports EINTR; Winsock's codes never equal it.
    if (*error != EINTR) break;
  }
  return -1;
}

int UdpBatchSender::send(UdpSocket s, const UdpOutDatagram* datagrams, int n) {
  int taken = 0;
  int i = 0;
  while (i < n) {
    const UdpSendPath p = path();
    if (p == UdpSendPath::kSingle || !valid(datagrams[i])) {
      int err = 0;
      if (valid(datagrams[i]) && send_one(s, datagrams[i], &err) == 0)
        ++taken;
      else
        m_refused.fetch_add(1, std::memory_order_relaxed);
      ++i;
      continue;
    }
    int consumed = 0;
    taken += send_planned(s, datagrams + i, n - i, p == UdpSendPath::kSegmentOffload, &consumed);
    i += consumed;  // 0 only after a step down, which happens at most twice
  }
  return taken;
}

}  // namespace zc::platform
