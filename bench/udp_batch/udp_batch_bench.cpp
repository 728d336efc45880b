// Cost of moving 988-byte datagrams (16-byte header + 972-byte payload, the
// transport's MSS 1000 packets) over loopback per way of sending, and per
// receive batch size. A drain thread empties the receiver while the sender
// runs; the sender's CPU time includes the kernel's loopback delivery.
#include <benchmark/benchmark.h>
#include <netinet/in.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/udp_batch.h"

namespace zc::platform {
namespace {

constexpr size_t kHeader = 16;
constexpr size_t kPayload = 972;

struct Socket {
  Socket() {
    s = udp_create(AF_INET);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    udp_bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    udp_set_buffers(s, 4 << 20, 4 << 20);
    udp_set_recv_timeout(s, 0, 10000);
    udp_enable_arrival_stamps(s);
    socklen_t len = sizeof(addr);
    udp_local_address(s, reinterpret_cast<sockaddr*>(&addr), &len);
  }
  ~Socket() { udp_close(s); }
  UdpSocket s;
  sockaddr_in addr{};
};

// Receives until told to stop; returns the datagrams taken.
uint64_t drain(const Socket& rx, std::atomic<bool>& stop, int batch) {
  std::vector<char> buf(UdpBatchSender::kMaxBatch * 1500);
  UdpInDatagram slots[UdpBatchSender::kMaxBatch];
  for (int i = 0; i < UdpBatchSender::kMaxBatch; ++i) {
    slots[i].slices[0] = {buf.data() + i * 1500, 1500};
    slots[i].count = 1;
  }
  uint64_t got = 0;
  while (!stop.load(std::memory_order_relaxed)) {
    const int n = udp_receive_batch(rx.s, 10, slots, batch);
    if (n > 0) got += static_cast<uint64_t>(n);
  }
  return got;
}

// Arg 0: the way (UdpSendPath), arg 1: datagrams per send call.
void BM_Send(benchmark::State& state) {
  const auto path = static_cast<UdpSendPath>(state.range(0));
  const int batch = static_cast<int>(state.range(1));
  set_refused_send_paths(path == UdpSendPath::kSegmentOffload ? 0u
                         : path == UdpSendPath::kMultiple     ? 1u
                                                              : 3u);
  Socket rx, tx;
  std::atomic<bool> stop{false};
  uint64_t received = 0;
  std::thread t([&] { received = drain(rx, stop, UdpBatchSender::kMaxBatch); });
  std::vector<char> header(kHeader), payload(kPayload, 'x');
  const IoSlice slices[2] = {{header.data(), kHeader}, {payload.data(), kPayload}};
  std::vector<UdpOutDatagram> d(
      batch, {reinterpret_cast<const sockaddr*>(&rx.addr), sizeof(rx.addr), slices, 2});
  UdpBatchSender sender;
  uint64_t sent = 0;
  for (auto _ : state) sent += static_cast<uint64_t>(sender.send(tx.s, d.data(), batch));
  stop = true;
  t.join();
  set_refused_send_paths(0);
  state.SetItemsProcessed(static_cast<int64_t>(sent));
  state.SetBytesProcessed(static_cast<int64_t>(sent * (kHeader + kPayload)));
  state.counters["calls_per_datagram"] =
      static_cast<double>(sender.system_calls()) / static_cast<double>(sent ? sent : 1);
  state.counters["received_share"] = static_cast<double>(received) / static_cast<double>(sent);
}
BENCHMARK(BM_Send)
    ->ArgNames({"path", "batch"})
    ->Args({2, 1})
    ->Args({1, 16})
    ->Args({1, 64})
    ->Args({0, 16})
    ->Args({0, 64})
    ->UseRealTime();

// Arg: datagrams per receive call. The sender keeps the queue full with
// segmented sends from its own thread; CPU time is the receiver's.
void BM_Receive(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));
  Socket rx, tx;
  std::atomic<bool> stop{false};
  std::thread t([&] {
    std::vector<char> header(kHeader), payload(kPayload, 'x');
    const IoSlice slices[2] = {{header.data(), kHeader}, {payload.data(), kPayload}};
    std::vector<UdpOutDatagram> d(
        64, {reinterpret_cast<const sockaddr*>(&rx.addr), sizeof(rx.addr), slices, 2});
    UdpBatchSender sender;
    while (!stop.load(std::memory_order_relaxed)) sender.send(tx.s, d.data(), 64);
  });
  std::vector<char> buf(UdpBatchSender::kMaxBatch * 1500);
  UdpInDatagram slots[UdpBatchSender::kMaxBatch];
  for (int i = 0; i < UdpBatchSender::kMaxBatch; ++i) {
    slots[i].slices[0] = {buf.data() + i * kHeader, kHeader};
    slots[i].slices[1] = {buf.data() + UdpBatchSender::kMaxBatch * kHeader + i * 1400, 1400};
    slots[i].count = 2;
  }
  uint64_t got = 0;
  for (auto _ : state) {
    const int n = udp_receive_batch(rx.s, 10, slots, batch);
    if (n > 0) got += static_cast<uint64_t>(n);
  }
  stop = true;
  t.join();
  state.SetItemsProcessed(static_cast<int64_t>(got));
  state.SetBytesProcessed(static_cast<int64_t>(got * (kHeader + kPayload)));
}
BENCHMARK(BM_Receive)->ArgName("batch")->Arg(1)->Arg(16)->Arg(64);

}  // namespace
}  // namespace zc::platform
