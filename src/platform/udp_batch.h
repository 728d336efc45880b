// Batched datagram I/O of the port layer: many datagrams per system call on
// the way out and in, so the per-datagram kernel entry stops bounding the
// transport's packet rate. Where the platform lacks batching (Windows today),
// the same calls move one datagram per system call.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/udp_socket.h"

namespace zc::platform {

inline constexpr int kUdpMaxSlices = 4;

// One datagram of a batched send: its gather list and destination.
struct UdpOutDatagram {
  const sockaddr* to;
  socklen_t to_len;
  const IoSlice* slices;
  int count;  // at most kUdpMaxSlices
};

// How a socket's batches reach the kernel, best first. A socket steps down
// only when the kernel refuses a way, never back up.
enum class UdpSendPath : int {
  kSegmentOffload =
      0,          // sendmmsg, runs of equal-size datagrams to one peer as one UDP_SEGMENT send
  kMultiple = 1,  // sendmmsg, one datagram per message
  kSingle = 2,    // one sendmsg per datagram
};
const char* udp_send_path_name(UdpSendPath path);

// Told once for each step down of one sender: the path left, the path taken,
// and the system's error number that made the step.
using UdpStepDownNotice = void (*)(void* context, UdpSendPath from, UdpSendPath to, int error);

// The batched sends of one socket. Safe to call from several threads at once:
// the path is the only shared state and is atomic.
class UdpBatchSender {
 public:
  // Datagrams per system call at most; longer batches take several calls.
  static constexpr int kMaxBatch = 64;
  // UDP_SEGMENT limits: segments per send and the bytes of one IP datagram.
  static constexpr int kMaxSegments = 64;
  static constexpr int kMaxSegmentedBytes = 65507;

  explicit UdpBatchSender(UdpStepDownNotice notice = nullptr, void* context = nullptr);

  // Sends the n datagrams in order. A datagram the kernel refuses (an
  // unreachable peer, a full buffer) is skipped and counted; the rest still go.
  // The number of datagrams the kernel took.
  int send(UdpSocket s, const UdpOutDatagram* datagrams, int n);

  UdpSendPath path() const {
    return static_cast<UdpSendPath>(m_path.load(std::memory_order_relaxed));
  }
  uint64_t system_calls() const { return m_calls.load(std::memory_order_relaxed); }
  uint64_t refused() const { return m_refused.load(std::memory_order_relaxed); }

 private:
  // A signal may interrupt a blocking call; retry it a few times, then give up.
  static constexpr int kInterruptRetries = 8;
  // The system's best way of sending, where every sender starts (posix/, win/).
  static UdpSendPath first_path();
  static bool valid(const UdpOutDatagram& d);
  // The system's batch (posix/, win/).
  int send_planned(UdpSocket s, const UdpOutDatagram* d, int n, bool segment, int* consumed);
  int send_one(UdpSocket s, const UdpOutDatagram& d, int* error);
  void step_down(UdpSendPath from, int error);

  UdpStepDownNotice m_notice;
  void* m_context;
  std::atomic<int> m_path;
  std::atomic<uint64_t> m_calls{0};
  std::atomic<uint64_t> m_refused{0};
};

// Test seam: while a path's bit (1 << int(path)) is set, every sender acts as if
// the kernel refused that way of sending. 0 goes back to the kernel's answers.
void set_refused_send_paths(unsigned mask);
// Test seam: while set, sees the control bytes (all msg_controllen of them) of
// each segmented message just before it goes to the kernel.
using UdpControlObserver = void (*)(const void* control, size_t len);
void set_send_control_observer(UdpControlObserver observer);

// One slot of a batched receive. The caller sets `slices`/`count` (where the
// datagram lands); the call fills in the rest.
struct UdpInDatagram {
  IoSlice slices[kUdpMaxSlices];
  int count;
  sockaddr_storage from;
  socklen_t from_len;
  long size;            // bytes received
  bool truncated;       // the datagram did not fit; its excess is lost
  uint64_t arrival_us;  // kernel arrival time on the now_us() clock
};

// Asks the kernel to stamp each datagram with its arrival time (SO_TIMESTAMPNS),
// so a batch read late still knows when each datagram came. 0, or -1.
int udp_enable_arrival_stamps(UdpSocket s);

// Waits for a first datagram as long as the socket's receive timeout
// (udp_set_recv_timeout) allows, then takes those already queued behind it, up
// to n (at most UdpBatchSender::kMaxBatch per call). The number of slots
// filled, 0 when nothing came in time, -1 when the receive failed. Without
// stamps (not enabled, or not delivered) a datagram's arrival time is the time
// the call returned. Windows, where a zero timeout means forever, first polls
// for at most `timeout_ms` and takes one datagram.
int udp_receive_batch(UdpSocket s, int timeout_ms, UdpInDatagram* slots, int n);

}  // namespace zc::platform
