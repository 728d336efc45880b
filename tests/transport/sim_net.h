// A simulated datagram network behind the transport's channel seam. While a
// SimNet lives, every port the socket manager opens is a SimChannel on
// 127.0.0.1 with no kernel socket behind it, and the transport's clock is the
// net's virtual clock.
//
// Datagrams cross with a delay and, from a seeded generator, loss, duplication
// and reordering (a random extra delay); `drop` discards chosen ones. A send
// completion that lags: `after_batch` runs once a batch has reached its
// destinations and before the sending worker's call returns.
//
// The virtual clock runs with real time and, while `warp_us` is set, jumps
// that far ahead whenever nothing has been sent for a millisecond and nothing
// is in flight: timer-driven recovery that takes a minute of clock time runs
// in well under a second, while packet exchanges keep their real pace.
// `set_pace(n)` makes it run n times slower than real time instead, so that
// no timer of the transport (300 ms and more) can come due while a worker
// starved of the CPU catches up: an exchange that needed one shows as such
// (it waits past any bound below the timer) however loaded the machine is.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "transport/socket_manager.h"
#include "transport/udp_channel.h"
#include "transport/udt_exception.h"

namespace zc::transport::test {

class SimNet;

struct SimDatagram {
  uint64_t due = 0;  // virtual µs
  int from_port = 0, to_port = 0;
  uint32_t header[4] = {};
  std::vector<char> payload;

  bool control() const { return (header[0] >> 31) != 0; }
  int type() const { return static_cast<int>((header[0] >> 16) & 0x7FFFu); }
  int32_t seq() const { return static_cast<int32_t>(header[0]); }
};

class SimChannel : public CUdpChannel {
 public:
  explicit SimChannel(SimNet* net) : CUdpChannel(AF_INET), m_net(net) {}
  ~SimChannel() override { close(); }

  void open(const sockaddr* addr) override;
  void close() override;
  void local_address(sockaddr* addr) const override;
  int sendto(const sockaddr* addr, CUdtPacket& packet) const override;
  int sendto_batch(CUdtPacket* const* packets, const sockaddr* const* addrs, int n) override;
  int recvfrom(sockaddr* addr, CUdtPacket& packet) const override;
  // Waits kRecvWaitMs of the net's clock whatever the worker asks: the
  // simulated clock may jump.
  int recv_batch(CUdtPacket* const* packets, sockaddr_storage* from, int n,
                 int wait_ms = kRecvWaitMs) override;

  int port() const { return m_port; }
  // Batched reads begun: one more than a datagram's means its batch was dispatched.
  uint64_t recv_calls() const { return m_recv_calls.load(); }

 private:
  friend class SimNet;
  SimNet* m_net;
  int m_port = 0;
  // Ordered by due time, then by arrival order (guarded by the net's lock).
  mutable std::multimap<uint64_t, SimDatagram> m_inbox;
  mutable std::condition_variable m_ready;
  std::atomic<uint64_t> m_recv_calls{0};
};

class SimNet {
 public:
  struct Faults {
    uint64_t delay_us = 200;
    double loss = 0, duplicate = 0, reorder = 0;
    uint64_t reorder_us = 3000;  // most extra delay of a reordered datagram
  };

  explicit SimNet(uint32_t seed = 1) : m_rng(seed) {
    // The clock's state is static: a worker may read the clock while one net
    // is torn down and the next one built in its place.
    s_version.fetch_add(1);
    s_skipped.store(0);
    s_pace.store(1);
    s_at.store(kStartUs);
    s_base.store(real_us());
    s_version.fetch_add(1);
    s_current.store(this);
    platform::set_clock_source(&clock_now);
    socket_manager().set_channel_factory(&make_channel);
    m_warper = std::thread([this] { warp_loop(); });
  }
  // The test closes its sockets first; their ports go here (bounded wait).
  ~SimNet() {
    m_stop.store(true);
    m_warper.join();
    socket_manager().set_reclaim_delay(0);
    for (int i = 0; i < 500 && open_ports() > 0; ++i) {
      socket_manager().collect_now();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    socket_manager().set_reclaim_delay(1000000);
    socket_manager().set_channel_factory(nullptr);
    platform::set_clock_source(nullptr);
    s_current.store(nullptr);
  }
  SimNet(const SimNet&) = delete;
  SimNet& operator=(const SimNet&) = delete;

  uint64_t now() const { return virtual_now(); }
  void skip(uint64_t us) {
    s_skipped.fetch_add(us);
    wake_all();
  }
  void set_warp(uint64_t us) { m_warp_us.store(us); }
  // The clock runs `divisor` times slower than real time from here on (1: real pace).
  void set_pace(uint64_t divisor) {
    s_version.fetch_add(1);  // odd: readers wait until the clock is consistent again
    const uint64_t t = real_us();
    s_at.store(s_at.load() + (t - s_base.load()) / s_pace.load());
    s_base.store(t);
    s_pace.store(divisor < 1 ? 1 : divisor);
    s_version.fetch_add(1);
    wake_all();
  }

  void set_faults(const Faults& f) {
    std::lock_guard<std::mutex> l(m_lock);
    m_faults = f;
  }
  // Both run on the sending worker's thread without the net's lock.
  std::function<bool(const SimDatagram&)> drop;
  std::function<void(int from_port, CUdtPacket* const* packets, int n)> after_batch;

  // Until nothing is in flight and nothing was sent for a millisecond (at
  // most `limit` of real time): a skip of the clock from there lets only
  // timers act.
  bool settle(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const uint64_t sent = m_sent.load();
      std::this_thread::sleep_for(std::chrono::microseconds(kIdleRealUs));
      if (m_sent.load() == sent && !in_flight()) return true;
      if (std::chrono::steady_clock::now() > end) return false;
    }
  }

  size_t open_ports() {
    std::lock_guard<std::mutex> l(m_lock);
    return m_ports.size();
  }
  bool is_open(int port) {
    std::lock_guard<std::mutex> l(m_lock);
    return m_ports.count(port) != 0;
  }
  uint64_t delivered() const { return m_delivered.load(); }
  // Of the channel open on `port`; 0 when none is.
  uint64_t recv_calls(int port) {
    std::lock_guard<std::mutex> l(m_lock);
    auto it = m_ports.find(port);
    return it == m_ports.end() ? 0 : it->second->recv_calls();
  }

 private:
  friend class SimChannel;
  static constexpr uint64_t kStartUs = 1000000;
  static constexpr uint64_t kIdleRealUs = 1000;

  static uint64_t real_us() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
  }
  static uint64_t virtual_now() {
    for (;;) {
      const uint64_t v = s_version.load();
      if (v & 1) continue;
      const uint64_t base = s_base.load(), at = s_at.load(), pace = s_pace.load();
      const uint64_t t = real_us();
      if (s_version.load() == v) return at + (t - base) / pace + s_skipped.load();
    }
  }
  // Real µs that `virtual_us` of the clock take at its pace.
  static uint64_t real_span(uint64_t virtual_us) { return virtual_us * s_pace.load(); }
  static uint64_t clock_now() { return s_current.load() ? virtual_now() : real_us(); }
  static std::unique_ptr<CUdpChannel> make_channel(int) {
    return std::make_unique<SimChannel>(s_current.load());
  }

  void wake_all() {
    std::lock_guard<std::mutex> l(m_lock);
    for (auto& [port, c] : m_ports) c->m_ready.notify_all();
  }

  bool in_flight() {
    std::lock_guard<std::mutex> l(m_lock);
    for (auto& [port, c] : m_ports)
      if (!c->m_inbox.empty()) return true;
    return false;
  }

  void warp_loop() {
    uint64_t seen = 0, quiet_since = real_us();
    while (!m_stop.load()) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      const uint64_t sent = m_sent.load(), t = real_us();
      if (sent != seen) {
        seen = sent;
        quiet_since = t;
        continue;
      }
      const uint64_t warp = m_warp_us.load();
      if (warp == 0 || t - quiet_since < kIdleRealUs) continue;
      if (!in_flight()) skip(warp);
      quiet_since = t;
    }
  }

  // Net lock held.
  void post(int from, const sockaddr* to, const CUdtPacket& p) {
    ++m_sent;
    const int port = ntohs(reinterpret_cast<const sockaddr_in*>(to)->sin_port);
    SimDatagram d;
    d.from_port = from;
    d.to_port = port;
    std::memcpy(d.header, p.m_header, sizeof d.header);
    if (p.length() > 0) d.payload.assign(p.payload(), p.payload() + p.length());
    std::uniform_real_distribution<double> u(0, 1);
    if (m_faults.loss > 0 && u(m_rng) < m_faults.loss) return;
    const int copies = m_faults.duplicate > 0 && u(m_rng) < m_faults.duplicate ? 2 : 1;
    for (int i = 0; i < copies; ++i) {
      uint64_t delay = m_faults.delay_us;
      if (m_faults.reorder > 0 && u(m_rng) < m_faults.reorder)
        delay += std::uniform_int_distribution<uint64_t>(1, m_faults.reorder_us)(m_rng);
      d.due = now() + delay;
      m_pending.push_back(d);
    }
  }
  // Outside the lock: the drop filter sees each datagram, then they land.
  void deliver_pending(std::vector<SimDatagram>& out) {
    for (SimDatagram& d : out) {
      if (drop && drop(d)) continue;
      std::lock_guard<std::mutex> l(m_lock);
      auto it = m_ports.find(d.to_port);
      if (it == m_ports.end()) continue;
      it->second->m_inbox.emplace(d.due, std::move(d));
      it->second->m_ready.notify_all();
    }
  }

  inline static std::atomic<SimNet*> s_current{nullptr};
  std::mutex m_lock;
  std::map<int, SimChannel*> m_ports;
  std::vector<SimDatagram> m_pending;  // posted, not yet delivered (net lock)
  int m_next_port = 20000;
  Faults m_faults;
  std::mt19937 m_rng;
  // The clock read `s_at` at real time `s_base` and runs `s_pace` times slower;
  // `s_version` is odd while set_pace changes the three.
  inline static std::atomic<uint64_t> s_base{0}, s_skipped{0}, s_at{0}, s_pace{1}, s_version{0};
  std::atomic<uint64_t> m_warp_us{0}, m_sent{0}, m_delivered{0};
  std::atomic<bool> m_stop{false};
  std::thread m_warper;
};

inline void SimChannel::open(const sockaddr* addr) {
  std::lock_guard<std::mutex> l(m_net->m_lock);
  int port = addr ? ntohs(reinterpret_cast<const sockaddr_in*>(addr)->sin_port) : 0;
  if (port == 0)
    while (m_net->m_ports.count(port = m_net->m_next_port++)) {
    }
  if (m_net->m_ports.count(port)) throw CUDTException(UdtErrorCode::kSetupUdpSocket, EADDRINUSE);
  m_port = port;
  m_net->m_ports[port] = this;
}

inline void SimChannel::close() {
  if (m_port == 0) return;
  std::lock_guard<std::mutex> l(m_net->m_lock);
  auto it = m_net->m_ports.find(m_port);
  if (it != m_net->m_ports.end() && it->second == this) m_net->m_ports.erase(it);
  m_port = 0;
  m_inbox.clear();
}

inline void SimChannel::local_address(sockaddr* addr) const {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(m_port));
  std::memcpy(addr, &a, sizeof a);
}

inline int SimChannel::sendto(const sockaddr* addr, CUdtPacket& packet) const {
  std::vector<SimDatagram> out;
  {
    std::lock_guard<std::mutex> l(m_net->m_lock);
    m_net->post(m_port, addr, packet);
    out.swap(m_net->m_pending);
  }
  m_net->deliver_pending(out);
  return kHeaderSize + (packet.length() > 0 ? packet.length() : 0);
}

inline int SimChannel::sendto_batch(CUdtPacket* const* packets, const sockaddr* const* addrs,
                                    int n) {
  std::vector<SimDatagram> out;
  {
    std::lock_guard<std::mutex> l(m_net->m_lock);
    for (int i = 0; i < n; ++i) m_net->post(m_port, addrs[i], *packets[i]);
    out.swap(m_net->m_pending);
  }
  m_net->deliver_pending(out);
  if (m_net->after_batch) m_net->after_batch(m_port, packets, n);
  return n;
}

inline int SimChannel::recv_batch(CUdtPacket* const* packets, sockaddr_storage* from, int n,
                                  int /*wait_ms*/) {
  m_recv_calls.fetch_add(1);
  std::unique_lock<std::mutex> l(m_net->m_lock);
  const uint64_t limit = m_net->now() + kRecvWaitMs * 1000;
  for (;;) {
    const uint64_t t = m_net->now();
    if (!m_inbox.empty() && m_inbox.begin()->first <= t) break;
    if (m_port == 0 || t >= limit) return 0;
    uint64_t wait = limit - t;
    if (!m_inbox.empty()) wait = std::min<uint64_t>(wait, m_inbox.begin()->first - t);
    m_ready.wait_for(l, std::chrono::microseconds(SimNet::real_span(wait)));
  }
  const uint64_t t = m_net->now();
  int got = 0;
  while (got < n && !m_inbox.empty() && m_inbox.begin()->first <= t) {
    SimDatagram d = std::move(m_inbox.begin()->second);
    m_inbox.erase(m_inbox.begin());
    CUdtPacket& p = *packets[got];
    std::memcpy(p.m_header, d.header, sizeof d.header);
    const int capacity = p.length() > 0 ? p.length() : 0;
    if (static_cast<int>(d.payload.size()) > capacity) {
      p.set_length(-1);
    } else {
      if (!d.payload.empty()) std::memcpy(p.payload(), d.payload.data(), d.payload.size());
      p.set_length(static_cast<int>(d.payload.size()));
      p.set_arrival(d.due);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(d.from_port));
    std::memset(&from[got], 0, sizeof from[got]);
    std::memcpy(&from[got], &a, sizeof a);
    ++got;
    m_net->m_delivered.fetch_add(1);
  }
  return got;
}

inline int SimChannel::recvfrom(sockaddr* addr, CUdtPacket& packet) const {
  // Only with no free unit: the datagram is thrown away, as the caller does.
  (void)addr;
  (void)packet;
  std::unique_lock<std::mutex> l(m_net->m_lock);
  auto& inbox = m_inbox;
  if (inbox.empty() || inbox.begin()->first > m_net->now()) {
    m_ready.wait_for(l, std::chrono::milliseconds(kRecvWaitMs));
    return -1;
  }
  inbox.erase(inbox.begin());
  packet.set_length(0);
  return 0;
}

}  // namespace zc::transport::test
