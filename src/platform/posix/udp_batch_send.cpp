// Batched sends on POSIX: segmentation offload, sendmmsg, then sendmsg.
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/udp_batch.h"

namespace zc::platform {
namespace {

std::atomic<unsigned> g_refused_paths{0};
std::atomic<UdpControlObserver> g_control_observer{nullptr};

constexpr unsigned bit(UdpSendPath p) { return 1u << static_cast<int>(p); }

size_t datagram_bytes(const UdpOutDatagram& d) {
  size_t n = 0;
  for (int i = 0; i < d.count; ++i) n += d.slices[i].size;
  return n;
}

bool same_destination(const UdpOutDatagram& a, const UdpOutDatagram& b) {
  if (a.to == b.to && a.to_len == b.to_len) return true;
  if (a.to->sa_family != b.to->sa_family) return false;
  if (a.to->sa_family == AF_INET && a.to_len >= sizeof(sockaddr_in) &&
      b.to_len >= sizeof(sockaddr_in)) {
    const auto* x = reinterpret_cast<const sockaddr_in*>(a.to);
    const auto* y = reinterpret_cast<const sockaddr_in*>(b.to);
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
  }
  if (a.to->sa_family == AF_INET6 && a.to_len >= sizeof(sockaddr_in6) &&
      b.to_len >= sizeof(sockaddr_in6)) {
    const auto* x = reinterpret_cast<const sockaddr_in6*>(a.to);
    const auto* y = reinterpret_cast<const sockaddr_in6*>(b.to);
    return x->sin6_port == y->sin6_port && x->sin6_scope_id == y->sin6_scope_id &&
           std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof(x->sin6_addr)) == 0;
  }
  return a.to_len == b.to_len && std::memcmp(a.to, b.to, a.to_len) == 0;
}

// Errors with which the kernel turns down a segmented send as such (no checksum
// offload, a segment over the path MTU, checksums off, an unknown option).
bool refuses_segmentation(int err) {
  return err == EIO || err == EINVAL || err == EMSGSIZE || err == EOPNOTSUPP || err == ENOPROTOOPT;
}

// The messages of one sendmmsg call: each a single datagram or a run of
// datagrams to one peer sent as one segmented send.
struct Plan {
  mmsghdr msgs[UdpBatchSender::kMaxBatch];
  iovec iov[UdpBatchSender::kMaxBatch * kUdpMaxSlices];
  union Control {
    cmsghdr header;
    char bytes[CMSG_SPACE(sizeof(uint16_t))];
  } control[UdpBatchSender::kMaxBatch];
  int first[UdpBatchSender::kMaxBatch];      // the message's first datagram
  int datagrams[UdpBatchSender::kMaxBatch];  // datagrams in the message
  int messages = 0;
  int covered = 0;  // datagrams the plan holds
};

// The longest run from d[0] that one segmented send may carry: equal sizes to
// one peer, the last one possibly shorter.
int segment_run(const UdpOutDatagram* d, int n) {
  const size_t seg = datagram_bytes(d[0]);
  if (seg == 0) return 1;
  size_t total = seg;
  int run = 1;
  while (run < n && run < UdpBatchSender::kMaxSegments) {
    const UdpOutDatagram& next = d[run];
    const size_t b = datagram_bytes(next);
    if (b == 0 || b > seg || total + b > UdpBatchSender::kMaxSegmentedBytes ||
        !same_destination(d[0], next))
      break;
    total += b;
    ++run;
    if (b < seg) break;  // only the last segment may be short
  }
  return run;
}

void build_plan(const UdpOutDatagram* d, int n, bool segment, Plan& plan) {
  int iov = 0;
  int j = 0;
  while (j < n) {
    const int run = segment ? segment_run(d + j, n - j) : 1;
    const int m = plan.messages++;
    msghdr& mh = plan.msgs[m].msg_hdr;
    mh = msghdr{};
    mh.msg_name = const_cast<sockaddr*>(d[j].to);
    mh.msg_namelen = d[j].to_len;
    mh.msg_iov = &plan.iov[iov];
    for (int k = j; k < j + run; ++k) {
      for (int s = 0; s < d[k].count; ++s) {
        plan.iov[iov].iov_base = d[k].slices[s].data;
        plan.iov[iov].iov_len = d[k].slices[s].size;
        ++iov;
      }
    }
    mh.msg_iovlen = static_cast<size_t>(&plan.iov[iov] - static_cast<iovec*>(mh.msg_iov));
    if (run > 1) {
      // Whole: the kernel reads all msg_controllen bytes, padding included.
      std::memset(&plan.control[m], 0, sizeof plan.control[m]);
      mh.msg_control = plan.control[m].bytes;
      mh.msg_controllen = sizeof(plan.control[m].bytes);
      cmsghdr* cm = CMSG_FIRSTHDR(&mh);
      cm->cmsg_level = IPPROTO_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      const uint16_t seg = static_cast<uint16_t>(datagram_bytes(d[j]));
      std::memcpy(CMSG_DATA(cm), &seg, sizeof(seg));
    }
    plan.msgs[m].msg_len = 0;
    plan.first[m] = j;
    plan.datagrams[m] = run;
    j += run;
  }
  plan.covered = n;
}

// sendmmsg, or what the test seam makes of it.
int issue(int fd, Plan& plan, int from) {
  int count = plan.messages - from;
  if (UdpControlObserver observe = g_control_observer.load(std::memory_order_relaxed))
    for (int m = from; m < plan.messages; ++m)
      if (plan.msgs[m].msg_hdr.msg_control)
        observe(plan.msgs[m].msg_hdr.msg_control, plan.msgs[m].msg_hdr.msg_controllen);
  const unsigned refused = g_refused_paths.load(std::memory_order_relaxed);
  if (refused & bit(UdpSendPath::kMultiple)) {
    errno = ENOSYS;
    return -1;
  }
  if (refused & bit(UdpSendPath::kSegmentOffload)) {
    // As the kernel does: the messages before the first segmented one go.
    int k = 0;
    while (k < count && plan.datagrams[from + k] == 1) ++k;
    if (k == 0) {
      errno = EIO;
      return -1;
    }
    count = k;
  }
  return ::sendmmsg(fd, &plan.msgs[from], static_cast<unsigned>(count), MSG_NOSIGNAL);
}

}  // namespace

void set_refused_send_paths(unsigned mask) {
  g_refused_paths.store(mask, std::memory_order_relaxed);
}

void set_send_control_observer(UdpControlObserver observer) {
  g_control_observer.store(observer, std::memory_order_relaxed);
}

UdpSendPath UdpBatchSender::first_path() { return UdpSendPath::kSegmentOffload; }

int UdpBatchSender::send_planned(UdpSocket s, const UdpOutDatagram* d, int n, bool segment,
                                 int* consumed) {
  int limit = std::min(n, kMaxBatch);
  for (int i = 0; i < limit; ++i) {
    if (!valid(d[i])) {
      limit = i;
      break;
    }
  }
  if (limit == 0) {  // send() takes malformed datagrams itself; never loop on one
    m_refused.fetch_add(1, std::memory_order_relaxed);
    *consumed = 1;
    return 0;
  }
  Plan plan;
  build_plan(d, limit, segment, plan);

  const int fd = static_cast<int>(s);
  int taken = 0;
  int done = 0;
  int interrupts = 0;
  while (done < plan.messages) {
    const int r = issue(fd, plan, done);
    m_calls.fetch_add(1, std::memory_order_relaxed);
    if (r > 0) {
      for (int m = done; m < done + r; ++m) taken += plan.datagrams[m];
      done += r;
      continue;
    }
    const int err = r < 0 ? errno : EAGAIN;
    if (err == EINTR && ++interrupts <= kInterruptRetries) continue;
    if (err == ENOSYS) {
      step_down(UdpSendPath::kSingle, err);
      *consumed = plan.first[done];
      return taken;
    }
    const int first = plan.first[done];
    if (plan.datagrams[done] > 1 && refuses_segmentation(err)) {
      // The same errors may mean the peer's address is refused: the first
      // datagram sent alone tells which.
      int single_err = 0;
      if (send_one(s, d[first], &single_err) == 0) {
        ++taken;
        step_down(UdpSendPath::kMultiple, err);
      } else {
        m_refused.fetch_add(1, std::memory_order_relaxed);
      }
      *consumed = first + 1;
      return taken;
    }
    m_refused.fetch_add(static_cast<uint64_t>(plan.datagrams[done]), std::memory_order_relaxed);
    ++done;
  }
  *consumed = plan.covered;
  return taken;
}

}  // namespace zc::platform
