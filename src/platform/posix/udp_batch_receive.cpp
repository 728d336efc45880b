// Batched receives with each datagram's kernel arrival time.
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/clock.h"
#include "platform/udp_batch.h"

namespace zc::platform {
namespace {

// A signal may interrupt a blocking call; retry it a few times, then give up.
constexpr int kInterruptRetries = 8;

}  // namespace

int udp_enable_arrival_stamps(UdpSocket s) {
  const int on = 1;
  return ::setsockopt(static_cast<int>(s), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on)) == 0 ? 0
                                                                                             : -1;
}

int udp_receive_batch(UdpSocket s, int timeout_ms, UdpInDatagram* slots, int n) {
  if (n <= 0) return 0;
  for (int i = 0; i < n && i < UdpBatchSender::kMaxBatch; ++i) {
    if (slots[i].count < 0 || slots[i].count > kUdpMaxSlices) return -1;
  }
  (void)timeout_ms;  // the socket's receive timeout bounds the wait
  n = std::min(n, UdpBatchSender::kMaxBatch);
  mmsghdr msgs[UdpBatchSender::kMaxBatch];
  iovec iov[UdpBatchSender::kMaxBatch][kUdpMaxSlices];
  union Control {
    cmsghdr header;
    char bytes[CMSG_SPACE(sizeof(timespec))];
  } control[UdpBatchSender::kMaxBatch];
  for (int i = 0; i < n; ++i) {
    UdpInDatagram& d = slots[i];
    for (int k = 0; k < d.count; ++k) {
      iov[i][k].iov_base = d.slices[k].data;
      iov[i][k].iov_len = d.slices[k].size;
    }
    msghdr& mh = msgs[i].msg_hdr;
    mh = msghdr{};
    mh.msg_name = &d.from;
    mh.msg_namelen = sizeof(d.from);
    mh.msg_iov = iov[i];
    mh.msg_iovlen = static_cast<size_t>(d.count);
    mh.msg_control = control[i].bytes;
    mh.msg_controllen = sizeof(control[i].bytes);
    msgs[i].msg_len = 0;
  }
  int r = -1;
  for (int tries = 0; tries <= kInterruptRetries; ++tries) {
    // MSG_WAITFORONE: block (up to the receive timeout) for the first only.
    r = ::recvmmsg(static_cast<int>(s), msgs, static_cast<unsigned>(n), MSG_WAITFORONE, nullptr);
    if (r >= 0 || errno != EINTR) break;
  }
  if (r < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;

  // Kernel stamps are on the real-time clock: each becomes its age, taken
  // from the monotonic clock read at the same moment.
  const uint64_t mono = now_us();
  timespec real{};
  clock_gettime(CLOCK_REALTIME, &real);
  const int64_t real_ns = static_cast<int64_t>(real.tv_sec) * 1000000000 + real.tv_nsec;
  uint64_t floor = 0;
  for (int i = 0; i < r; ++i) {
    UdpInDatagram& d = slots[i];
    const msghdr& mh = msgs[i].msg_hdr;
    d.size = static_cast<long>(msgs[i].msg_len);
    d.truncated = (mh.msg_flags & MSG_TRUNC) != 0;
    d.from_len = mh.msg_namelen;
    uint64_t at = mono;
    for (const cmsghdr* cm = CMSG_FIRSTHDR(&mh); cm != nullptr;
         cm = CMSG_NXTHDR(const_cast<msghdr*>(&mh), const_cast<cmsghdr*>(cm))) {
      if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_TIMESTAMPNS ||
          cm->cmsg_len < CMSG_LEN(sizeof(timespec)))
        continue;
      timespec t;
      std::memcpy(&t, CMSG_DATA(cm), sizeof(t));
      const int64_t age_ns = real_ns - (static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec);
      const uint64_t age_us = age_ns > 0 ? static_cast<uint64_t>(age_ns) / 1000 : 0;
      at = age_us < mono ? mono - age_us : 0;
    }
    // A real-time clock step must not reorder one batch's arrivals.
    at = std::max(at, floor);
    floor = at;
    d.arrival_us = at;
  }
  return r;
}

}  // namespace zc::platform
