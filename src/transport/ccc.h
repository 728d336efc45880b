// Congestion control framework: the base class every algorithm derives from,
// and the factory a connection creates its algorithm with.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace zc::transport {

class CUdtPacket;

// A full ACK's words as they came from the receiver, with the sender's clock
// at its arrival: a controller that estimates rates needs the raw reports,
// not the connection's 7/8 averages.
struct AckReport {
  int32_t ack = 0;           // first sequence number not yet received
  int32_t rtt_us = 0;        // the receiver's round trip (ACK to ACK2)
  int32_t arrival_rate = 0;  // packets per second; 0 when not reported
  int32_t capacity = 0;      // packets per second from probe pairs; 0 when not reported
  uint64_t now_us = 0;
  // The application gave less than the window could carry: the rates
  // reported show what it sent, not what the path can take.
  bool app_limited = false;
};

// Callbacks come from the receive worker (ACK, loss, timeout, packets
// received) and the send worker (packets sent). The connection reads the
// period and window when it recomputes its sending interval.
class CCC {
 public:
  static constexpr int32_t kSynIntervalUs = 10000;

  CCC() = default;
  virtual ~CCC() = default;
  CCC(const CCC&) = delete;
  CCC& operator=(const CCC&) = delete;

  virtual void init() {}
  virtual void close() {}
  virtual void on_ack(int32_t /*ack*/) {}
  // Sender-side hooks beside on_ack: every full ACK's words (before on_ack)
  // and every light ACK's number. Both run on the receive worker.
  virtual void on_ack_report(const AckReport& /*report*/) {}
  virtual void on_light_ack(int32_t /*ack*/) {}
  // Whether the connection should hand over the receiver's latest rate
  // instead of its running average (a start that must not lean on the
  // initial guess).
  virtual bool wants_latest_rate() const { return false; }
  // `list` holds `words` loss-report words as they came from the peer.
  virtual void on_loss(const int32_t* /*list*/, int /*words*/) {}
  virtual void on_timeout() {}
  virtual void on_packet_sent(const CUdtPacket* /*packet*/) {}
  virtual void on_packet_received(const CUdtPacket* /*packet*/) {}
  virtual void on_custom_message(const CUdtPacket* /*packet*/) {}

  // What the connection tells the algorithm.
  void set_socket(int32_t id) { m_socket = id; }
  void set_mss(int32_t mss) { m_mss = mss; }
  void set_max_window(double packets) { m_max_window = packets; }
  void set_send_seq(int32_t seq) { m_send_seq.store(seq, std::memory_order_relaxed); }
  void set_recv_rate(int32_t packets_per_s) { m_recv_rate = packets_per_s; }
  void set_rtt(int32_t us) { m_rtt = us; }
  void set_bandwidth(int32_t packets_per_s) { m_bandwidth = packets_per_s; }

  // What the algorithm tells the connection.
  double period() const { return m_period; }
  double window() const { return m_window; }
  int32_t ack_period() const { return m_ack_period; }
  int32_t ack_interval() const { return m_ack_interval; }
  bool custom_timeout() const { return m_custom_timeout; }
  int32_t timeout() const { return m_timeout; }

 protected:
  void set_ack_period(int32_t us) { m_ack_period = us < m_syn_interval ? us : m_syn_interval; }
  void set_ack_interval(int32_t packets) { m_ack_interval = packets; }
  void set_timeout(int32_t us) {
    m_custom_timeout = true;
    m_timeout = us;
  }
  int32_t send_seq() const { return m_send_seq.load(std::memory_order_relaxed); }

  const int32_t m_syn_interval = kSynIntervalUs;
  double m_period = 1.0;   // packet sending period, microseconds
  double m_window = 16.0;  // congestion window, packets
  int32_t m_bandwidth = 0;
  double m_max_window = 0;
  int32_t m_mss = 0;
  // Written by the send worker as it sends, read by the receive worker.
  std::atomic<int32_t> m_send_seq{0};
  int32_t m_recv_rate = 0;
  int32_t m_rtt = 0;
  int32_t m_socket = 0;
  int32_t m_ack_period = 0;    // 0: the SYN interval
  int32_t m_ack_interval = 0;  // 0: no ACK by packet count
  bool m_custom_timeout = false;
  int32_t m_timeout = -1;
};

class CCCVirtualFactory {
 public:
  virtual ~CCCVirtualFactory() = default;
  virtual std::unique_ptr<CCC> create() = 0;
  virtual std::unique_ptr<CCCVirtualFactory> clone() = 0;
};

template <class T>
class CCCFactory : public CCCVirtualFactory {
 public:
  std::unique_ptr<CCC> create() override { return std::make_unique<T>(); }
  std::unique_ptr<CCCVirtualFactory> clone() override { return std::make_unique<CCCFactory<T>>(); }
};

}  // namespace zc::transport
