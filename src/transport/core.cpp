// Connection core: open, the three connect paths, the handshake response, close.
#include "transport/core.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "log/debug_log.h"
#include "platform/addrinfo.h"
#include "platform/sys_error.h"
#include "transport/ack_history.h"
#include "transport/arrival_window.h"
#include "transport/initial_seq.h"
#include "transport/loss_lists.h"
#include "transport/notify.h"
#include "transport/path_cache.h"
#include "transport/peer_ip.h"
#include "transport/port_timer.h"
#include "transport/rate_cc.h"
#include "transport/recv_buffer.h"
#include "transport/recv_queue.h"
#include "transport/send_buffer.h"
#include "transport/send_queue.h"
#include "transport/seq_numbers.h"
#include "transport/socket_manager.h"
#include "transport/udt_cc.h"
#include "transport/udt_exception.h"
#include "transport/wire_checks.h"

namespace zc::transport {
namespace {

// In microseconds: 6 s and 30 s to connect, 250 ms between requests of the connecting thread, then
// 10 ms and 300 ms for the protocol timers that open() converts to ticks.
constexpr uint64_t kRegularDeadlineUs = 6000000;
constexpr uint64_t kRendezvousDeadlineUs = 30000000;
constexpr uint64_t kRequestRepeatUs = 250000;
constexpr int kSynIntervalUs = 10000;
constexpr int kMinTimerIntervalUs = 300000;

void log_candidate(int round, const sockaddr* to) {
  char ip[16];
  debug_log("connect_rendezvous: %02d sendto ip=%s:%u\n", round, format_ipv4(to, ip),
            address_port(to));
}

}  // namespace

CUDT::CUDT() : m_cc_factory(std::make_unique<CCCFactory<CRateCC>>()) {}

// The receive worker may have put the socket back on the send schedule after
// close() took it off; the send worker must hold nothing of it from here on.
CUDT::~CUDT() {
  // The queue pointer is still null when attach() never ran.
  if (m_send_queue) m_send_queue->schedule()->remove(this);
}

uint64_t CUDT::ticks() const { return CPortTimer::read_ticks(); }

// Must run before a connect, which uses both queues unchecked. The socket does not own them, and
// the send queue has to outlive it because the destructor still calls into it.
void CUDT::attach(CSendQueue* send_queue, CRecvQueue* recv_queue) {
  m_send_queue = send_queue;
  m_recv_queue = recv_queue;
}

void CUDT::open() {
  std::lock_guard<std::mutex> lock(m_connection_lock);
  // With the default MSS of 1500 the packet size is 1472, and the payload is that less the
  // transport header. complete_connection repeats both steps if the peer's MSS turns out smaller.
  m_packet_size = m_mss - 28;
  m_payload_size = m_packet_size - kHeaderSize;
  m_expiry_count = 1;
  m_bandwidth = 1;
  m_delivery_rate = 16;
  m_ack_counter = 0;
  m_last_full_ack_time = 0;
  m_start_time = CPortTimer::now_us();
  m_sent_total = m_recv_total = m_retrans_total = m_send_loss_total = m_ack_sent_total =
      m_nak_sent_total = 0;
  m_recv_loss_total = 0;
  // Starting guess of 100000 µs with a variance of 50000, kept until a path cache hit or a
  // measurement replaces it.
  m_rtt = 10 * kSynIntervalUs;
  m_rtt_var = m_rtt >> 1;
  m_freq = CPortTimer::ticks_per_us();
  // From here on intervals are in ticks, because they are added to ticks() readings; m_rtt and
  // m_start_time stay in microseconds.
  m_syn_interval = kSynIntervalUs * m_freq;
  m_min_nak_interval = kMinTimerIntervalUs * m_freq;
  m_min_expiry_interval = kMinTimerIntervalUs * m_freq;
  m_ack_interval = m_syn_interval;
  m_nak_interval = m_min_nak_interval;
  const uint64_t now = ticks();
  m_last_response_time = now;
  m_next_ack_time = now + m_syn_interval;
  m_next_nak_time = now + m_nak_interval;
  m_packet_count = 0;
  m_light_ack_count = 1;
  m_target_time = 0;
  m_lateness = 0;
  m_opened = true;
}

// The caller holds m_connection_lock and sets m_connecting before releasing it, so of two threads
// connecting the same socket the second one throws here.
void CUDT::check_connect_preconditions() {
  if (!m_opened) throw CUDTException(UdtErrorCode::kUnsupported, 0);
  if (m_listening || m_connecting || m_connected)
    throw CUDTException(UdtErrorCode::kConnectedSocket, 0);
}

// Writes m_request, so the caller holds m_record_lock. The advertised window is the smaller of
// receive buffer and limit: 8192 with the defaults 8192 and 25600.
void CUDT::prepare_request(const sockaddr* peer, int32_t req_type, const uint32_t pair[4]) {
  m_request.m_version = 4;
  m_request.m_sock_type = m_sock_type;
  m_request.m_mss = m_mss;
  m_request.m_flow_window =
      m_recv_buffer_packets < m_flow_window_limit ? m_recv_buffer_packets : m_flow_window_limit;
  m_request.m_req_type = req_type;
  m_request.m_socket_id = m_id;
  for (int i = 0; i < 4; ++i) m_request.m_pair[i] = pair[i];
  ip_to_words(peer, m_request.m_peer_ip, m_ip_version);
}

void CUDT::choose_isn() {
  m_isn = random_isn();
  m_request.m_isn = m_isn;
  m_last_ack_received = m_isn;
  m_last_data_ack = m_isn;
  m_full_ack = m_isn;
  m_last_ack2_sent = m_isn;
  m_send_seq = seq_prev(m_isn);
  m_sent_seq = seq_prev(m_isn);
  m_last_decrease_seq = seq_prev(m_isn);
  m_last_ack2_time = ticks();
}

void CUDT::send_request(const sockaddr* to, bool extended) {
  std::vector<char> buf(static_cast<size_t>(m_payload_size.load()));
  int size = static_cast<int>(buf.size());
  // Destination 0 addresses no particular socket. A rendezvous socket switches to the peer's id as
  // soon as a record from the peer has supplied one.
  int32_t dest = 0;
  {
    std::lock_guard<std::mutex> record(m_record_lock);
    if (extended)
      m_request.serialize_extended(buf.data(), size);
    else
      m_request.serialize(buf.data(), size);
    if (m_rendezvous) dest = m_peer_record.m_socket_id;
  }
  CUdtPacket packet;
  packet.pack(extended ? kCtlPairedHandshake : kCtlHandshake, nullptr, buf.data(), size);
  packet.set_id(dest);
  m_send_queue->sendto(to, packet);
}

void CUDT::connect(const sockaddr* peer, const std::atomic<uint8_t>* abort) {
  std::lock_guard<std::mutex> lock(m_connection_lock);
  check_connect_preconditions();
  m_connecting = true;
  {
    std::lock_guard<std::mutex> record(m_record_lock);
    std::memcpy(&m_peer_addr, peer, addr_size(m_ip_version));
  }
  const uint64_t deadline =
      CPortTimer::now_us() + (m_rendezvous ? kRendezvousDeadlineUs : kRegularDeadlineUs);
  const uint32_t no_pair[4] = {0, 0, 0, 0};
  // Complete before the receive worker can see the entry (it resends an entry's request).
  {
    std::lock_guard<std::mutex> record(m_record_lock);
    prepare_request(
        peer,
        m_rendezvous ? CHandshakeRecord::kRendezvousRequest : CHandshakeRecord::kRegularRequest,
        no_pair);
    choose_isn();
  }
  m_recv_queue->add_connecting(m_id, this, m_ip_version, peer, deadline, no_pair);
  {
    std::vector<char> buf(static_cast<size_t>(m_payload_size.load()));
    int size = static_cast<int>(buf.size());
    {
      std::lock_guard<std::mutex> record(m_record_lock);
      m_request.serialize(buf.data(), size);
    }
    CUdtPacket packet;
    packet.pack(kCtlHandshake, nullptr, buf.data(), size);
    packet.set_id(0);
    m_send_queue->sendto(peer, packet);
    m_last_request_time = CPortTimer::now_us();
  }
  if (!m_blocking_recv) return;

  // The receive worker runs the responses; this thread repeats the request
  // and waits for the outcome.
  bool timed_out = false;
  while (!m_closing && m_connecting) {
    if (CPortTimer::now_us() - m_last_request_time > kRequestRepeatUs) {
      send_request(peer, false);
      m_last_request_time = CPortTimer::now_us();
    }
    wait_for_progress(kRequestRepeatUs);
    if ((CPortTimer::now_us() > deadline || (abort && abort->load())) && !m_connected) {
      timed_out = true;
      break;
    }
  }
  finish_connect(timed_out);
}

// Returns early once the handshake has ended either way, otherwise after max_us, so that callers
// get to look at their deadline and abort flag regularly. The predicate is checked again on each
// wake-up, which makes spurious ones harmless.
void CUDT::wait_for_progress(uint64_t max_us) {
  std::unique_lock<std::mutex> wait(m_connect_wait_lock);
  m_connect_cond.wait_for(wait, std::chrono::microseconds(max_us),
                          [this] { return !m_connecting || m_closing || m_broken; });
}

void CUDT::finish_connect(bool timed_out) {
  if (m_connect_failed) throw CUDTException(UdtErrorCode::kNoBuffers, 0);
  // The connecting list also clears the connecting flag at the deadline.
  if (timed_out || (!m_connected && !m_closing))
    throw CUDTException(UdtErrorCode::kSetupTimeout, 0);
  // A peer may send its data and shut the connection down before this thread
  // wakes: the connection was made, and what it sent stays readable.
  if (m_closing && !(m_connected && m_peer_shutdown))
    throw CUDTException(UdtErrorCode::kSetupFailure, platform::last_system_error());
  std::lock_guard<std::mutex> record(m_record_lock);
  if (m_peer_record.m_req_type == CHandshakeRecord::kRejected)
    throw CUDTException(UdtErrorCode::kSetupRejected, 0);
  if (!m_rendezvous && m_peer_record.m_isn != m_isn)
    throw CUDTException(UdtErrorCode::kSetupSecurity, 0);
}

void CUDT::send_candidate_round(const sockaddr* const* to, int count, int round, bool first_round) {
  std::vector<char> request_buf(static_cast<size_t>(m_payload_size.load()));
  for (int i = 0; i < count && m_candidates_pending; ++i) {
    int size = static_cast<int>(request_buf.size());
    int32_t dest = 0;
    {
      std::lock_guard<std::mutex> record(m_record_lock);
      CHandshakeRecord copy = m_request;
      ip_to_words(to[i], copy.m_peer_ip, m_ip_version);
      copy.serialize_extended(request_buf.data(), size);
      if (!first_round && m_rendezvous) dest = m_peer_record.m_socket_id;
    }
    CUdtPacket packet;
    packet.pack(kCtlPairedHandshake, nullptr, request_buf.data(), size);
    packet.set_id(dest);
    m_send_queue->sendto(to[i], packet);
    log_candidate(round, to[i]);
  }
}

void CUDT::connect_rendezvous(const addrinfo* const* candidates, int count, uint32_t w0,
                              uint32_t w1, uint32_t w2, uint32_t w3,
                              const std::atomic<uint8_t>* abort) {
  std::lock_guard<std::mutex> lock(m_connection_lock);
  check_connect_preconditions();
  m_connecting = true;
  const sockaddr* first = candidates[0]->ai_addr;
  {
    std::lock_guard<std::mutex> record(m_record_lock);
    std::memcpy(&m_peer_addr, first, addr_size(m_ip_version));
  }
  const uint64_t deadline = CPortTimer::now_us() + kRendezvousDeadlineUs;
  const uint32_t pair[4] = {w0, w1, w2, w3};
  // Each candidate gets the request with its own address in the peer field;
  // the record itself keeps the address the receive worker adopts.
  std::vector<const sockaddr*> to(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) to[static_cast<size_t>(i)] = candidates[i]->ai_addr;
  // The record is complete before the receive worker can see the entry: it resends an entry's
  // request and runs its handshakes on its own.
  {
    std::lock_guard<std::mutex> record(m_record_lock);
    prepare_request(first, CHandshakeRecord::kRendezvousRequest, pair);
    m_candidates_pending = true;
    choose_isn();
  }
  m_recv_queue->add_connecting(m_id, this, m_ip_version, first, deadline, pair, to.data(), count);
  send_candidate_round(to.data(), count, 1, true);
  int round = 2;
  m_last_request_time = CPortTimer::now_us();
  bool timed_out = false;
  if (!abort->load()) {
    for (;;) {
      if (m_broken || m_closing || !m_connecting) break;
      if (m_candidates_pending && CPortTimer::now_us() - m_last_request_time > kRequestRepeatUs) {
        send_candidate_round(to.data(), count, round, false);
        ++round;
        m_last_request_time = CPortTimer::now_us();
      }
      wait_for_progress(kRequestRepeatUs);
      if (CPortTimer::now_us() > deadline && !m_connected) {
        timed_out = true;
        break;
      }
      if (abort->load()) break;
    }
  }
  if (abort->load()) return;
  finish_connect(timed_out);
}

void CUDT::rendezvous_start(const addrinfo* const* candidates, int count, uint32_t w0, uint32_t w1,
                            uint32_t w2, uint32_t w3) {
  std::lock_guard<std::mutex> lock(m_connection_lock);
  check_connect_preconditions();
  m_connecting = true;
  const sockaddr* first = candidates[0]->ai_addr;
  {
    std::lock_guard<std::mutex> record(m_record_lock);
    std::memcpy(&m_peer_addr, first, addr_size(m_ip_version));
  }
  m_rendezvous_deadline = CPortTimer::now_us() + kRendezvousDeadlineUs;
  const uint32_t pair[4] = {w0, w1, w2, w3};
  m_rendezvous_targets.assign(static_cast<size_t>(count), sockaddr_storage{});
  for (int i = 0; i < count; ++i)
    std::memcpy(&m_rendezvous_targets[static_cast<size_t>(i)], candidates[i]->ai_addr,
                addr_size(m_ip_version));
  std::vector<const sockaddr*> to(m_rendezvous_targets.size());
  for (size_t i = 0; i < to.size(); ++i)
    to[i] = reinterpret_cast<const sockaddr*>(&m_rendezvous_targets[i]);
  {
    std::lock_guard<std::mutex> record(m_record_lock);
    prepare_request(first, CHandshakeRecord::kRendezvousRequest, pair);
    m_candidates_pending = true;
    choose_isn();
  }
  m_recv_queue->add_connecting(m_id, this, m_ip_version, first, m_rendezvous_deadline, pair,
                               to.data(), count);
  send_candidate_round(to.data(), count, 1, true);
  m_rendezvous_round = 2;
  m_last_request_time = CPortTimer::now_us();
}

int CUDT::rendezvous_step() {
  std::lock_guard<std::mutex> lock(m_connection_lock);
  if (m_connect_failed) return -1;
  if (m_connected) {
    std::lock_guard<std::mutex> record(m_record_lock);
    return m_peer_record.m_req_type == CHandshakeRecord::kRejected ? -1 : 1;
  }
  if (m_broken || m_closing || !m_connecting || m_rendezvous_targets.empty()) return -1;
  const uint64_t now = CPortTimer::now_us();
  if (now > m_rendezvous_deadline) return -1;
  if (m_candidates_pending && now - m_last_request_time > kRequestRepeatUs) {
    std::vector<const sockaddr*> to(m_rendezvous_targets.size());
    for (size_t i = 0; i < to.size(); ++i)
      to[i] = reinterpret_cast<const sockaddr*>(&m_rendezvous_targets[i]);
    send_candidate_round(to.data(), static_cast<int>(to.size()), m_rendezvous_round++, false);
    m_last_request_time = CPortTimer::now_us();
  }
  return 0;
}

// The lock keeps two responses from building the connection's buffers at the same time; the later
// one finds m_connecting cleared and gets -1. The waiting thread is woken only for a final
// outcome, not while the handshake goes on.
int CUDT::connect(const CUdtPacket& response) {
  int r;
  {
    std::lock_guard<std::mutex> serial(m_handshake_lock);
    r = handle_response(response);
  }
  if (r == 0 || m_connect_failed) {
    unlock_then_notify_all(m_connect_wait_lock, m_connect_cond);
  }
  return r;
}

int CUDT::handle_response(const CUdtPacket& response) {
  if (!m_connecting) {
    debug_log("CUDT::connect not connecting\n");
    return -1;
  }
  const bool is_control = response.flag() == 1;
  const int type = is_control ? response.type() : -1;
  bool peer_already_connected;
  {
    std::lock_guard<std::mutex> record(m_record_lock);
    peer_already_connected =
        m_rendezvous && m_peer_record.m_sock_type != 0 && (!is_control || type == kCtlKeepAlive);
  }
  if (peer_already_connected) return complete_connection();
  {
    std::lock_guard<std::mutex> record(m_record_lock);
    if (!is_control || (type != kCtlHandshake && type != kCtlPairedHandshake)) return -1;
    // A record is adopted only when its fields are fit to act on; a short one
    // leaves the last record in place.
    CHandshakeRecord received = m_peer_record;
    const int got = type == kCtlHandshake
                        ? received.deserialize(response.payload(), response.length())
                        : received.deserialize_extended(response.payload(), response.length());
    if (got == 0) {
      if (!handshake_fit(received)) {
        note_wire_drop(WireDrop::kHandshake);
        return -1;
      }
      m_peer_record = received;
    }

    if (m_rendezvous) {
      if (m_peer_record.m_req_type == CHandshakeRecord::kRegularRequest) return -1;
      if (m_request.m_req_type == CHandshakeRecord::kRendezvousRequest ||
          m_peer_record.m_req_type == CHandshakeRecord::kRendezvousRequest) {
        if (type == kCtlPairedHandshake) {
          m_request.m_pair[0] = m_peer_record.m_pair[2];
          m_request.m_pair[1] = m_peer_record.m_pair[3];
          m_request.m_pair[2] = m_peer_record.m_pair[0];
          m_request.m_pair[3] = m_peer_record.m_pair[1];
        }
        m_request.m_req_type = CHandshakeRecord::kResponse;
        m_last_request_time = 0;
        return 1;
      }
    } else if (m_peer_record.m_req_type == CHandshakeRecord::kRegularRequest) {
      m_request.m_cookie = m_peer_record.m_cookie;
      m_request.m_req_type = CHandshakeRecord::kResponse;
      m_last_request_time = 0;
      return 1;
    }
  }
  const int done = complete_connection();
  // A rendezvous peer that sent this handshake completes on our -2 answer; left to its next
  // request, it would wait a whole repeat interval while we may already be sending.
  if (done == 0 && m_rendezvous && is_control) reply_to_handshake(response);
  return done;
}

// Turns the stored peer record into a running connection: settles sizes and sequence numbers,
// allocates the buffers, sets up congestion control and only then publishes the flags. Runs under
// m_handshake_lock.
int CUDT::complete_connection() {
  m_recv_queue->remove_connecting(m_id);
  CHandshakeRecord peer;
  {
    std::lock_guard<std::mutex> record(m_record_lock);
    peer = m_peer_record;
  }
  // A peer's larger MSS would make its datagrams overflow the port's receive
  // units, which are sized for ours, so the smaller one is used.
  if (peer.m_mss >= 28 + CHandshakeRecord::kSize && peer.m_mss < m_mss) m_mss = peer.m_mss;
  // Refused on arrival when not positive; capped because it sizes the send
  // loss list and the sender's window.
  m_flow_window = clamp_flow_window(peer.m_flow_window);
  m_packet_size = m_mss - 28;
  m_payload_size = m_packet_size - kHeaderSize;
  m_peer_isn = peer.m_isn;
  // Nothing has been received yet: with a peer ISN of 500, the received mark is 499 and both ACK
  // marks are 500.
  m_last_ack_sent = m_peer_isn;
  m_last_ack_confirmed = m_peer_isn;
  m_recv_seq = seq_prev(m_peer_isn);
  m_peer_id = peer.m_socket_id;
  // The peer filled this field with the address it sends to, which makes it our own address as the
  // peer sees it.
  std::memcpy(m_self_ip, peer.m_peer_ip, sizeof m_self_ip);

  const int payload = m_payload_size;
  const int flow = m_flow_window > 0 ? m_flow_window.load() : 1;
  try {
    m_send_buffer = std::make_unique<CSendBuffer>(32, payload, &CPortTimer::signal_state_change);
    m_recv_buffer = std::make_unique<CRecvBuffer>(&m_recv_queue->unit_pool(), m_recv_buffer_packets,
                                                  &CPortTimer::signal_state_change);
    m_send_loss_list = std::make_unique<CSendLossList>(flow * 2);
    m_retransmit_copy =
        std::make_unique<char[]>(static_cast<size_t>(payload) * CSendSchedule::kMaxBatch);
    m_recv_loss_list = std::make_unique<CRecvLossList>(m_flow_window_limit);
    m_ack_history = std::make_unique<CAckHistory>(1024);
    m_recv_window = std::make_unique<CArrivalWindow>(16, 64);
  } catch (const std::bad_alloc&) {
    // Raised as 3002 by the connecting thread; the worker must not throw.
    m_connect_failed = true;
    // Cleared after m_connect_failed is set, so a thread that sees the handshake end also finds
    // the reason.
    m_connecting = false;
    return -1;
  }

  if (m_cache) {
    CInfoBlock info;
    ip_to_words(peer_addr(), info.m_ip, m_ip_version);
    info.m_ip_version = m_ip_version;
    // A negative result means this peer address is unknown, and the starting values from open()
    // stay.
    if (m_cache->lookup(&info) >= 0) {
      m_rtt = info.m_rtt;
      m_bandwidth = info.m_bandwidth;
    }
  }

  // The controller gets the link's values before init(), so its starting period and window can
  // depend on them.
  m_cc = m_cc_factory->create();
  m_cc->set_socket(m_id);
  m_cc->set_mss(m_mss);
  m_cc->set_max_window(m_flow_window);
  m_cc->set_send_seq(m_send_seq);
  m_cc->set_recv_rate(m_delivery_rate);
  m_cc->set_rtt(m_rtt);
  m_cc->set_bandwidth(m_bandwidth);
  m_cc->init();
  // The period is in microseconds and the interval in ticks: a period of 10 at 3 ticks per
  // microsecond gives 30.
  m_interval = static_cast<uint64_t>(m_cc->period() * double(m_freq));
  m_cwnd = static_cast<int>(m_cc->window());

  // The socket's status is settled before the connecting thread can see the
  // flags change; only the receive worker gets here, so the socket enters its
  // hash after this packet.
  socket_manager().on_connected(m_id);
  m_connected = true;
  // Cleared only after m_connected is set. In the reverse order a waiting thread could find both
  // flags false, and finish_connect would report a timeout.
  m_connecting = false;
  m_recv_queue->add_connected(this);
  return 0;
}

// Answers a peer that still sends handshakes, using the negotiated values and without touching the
// connection's state. Records that are short, unfit or need no answer are dropped silently.
void CUDT::reply_to_handshake(const CUdtPacket& packet) {
  const bool extended = packet.type() == kCtlPairedHandshake;
  CHandshakeRecord received;
  received.m_req_type = 0;
  if (extended) {
    if (received.deserialize_extended(packet.payload(), packet.length()) < 0) return;
  } else if (received.deserialize(packet.payload(), packet.length()) < 0) {
    return;
  }
  if (!handshake_fit(received)) {
    note_wire_drop(WireDrop::kHandshake);
    return;
  }
  // A rendezvous socket answers anything but a connected response, which is also what it sends;
  // without that exception two connected sides would answer each other endlessly.
  if (!(received.m_req_type > 0 ||
        (m_rendezvous && received.m_req_type != CHandshakeRecord::kConnectedResponse)))
    return;
  CHandshakeRecord reply;
  reply.m_isn = m_isn;
  reply.m_mss = m_mss;
  reply.m_flow_window = m_flow_window_limit;
  reply.m_req_type =
      m_rendezvous ? CHandshakeRecord::kConnectedResponse : CHandshakeRecord::kResponse;
  reply.m_socket_id = m_id;
  if (extended) {
    reply.m_pair[0] = received.m_pair[2];
    reply.m_pair[1] = received.m_pair[3];
    reply.m_pair[2] = received.m_pair[0];
    reply.m_pair[3] = received.m_pair[1];
  }
  // Zeroed because the full extended size is sent for both kinds, so the bytes a plain record does
  // not fill go out as zeros.
  char buf[CHandshakeRecord::kExtendedSize] = {};
  int size = sizeof buf;
  if (extended)
    reply.serialize_extended(buf, size);
  else
    reply.serialize(buf, size);
  CUdtPacket out;
  out.pack(extended ? kCtlPairedHandshake : kCtlHandshake, nullptr, buf,
           CHandshakeRecord::kExtendedSize);
  out.set_id(m_peer_id);
  send_packet(out);
}

void CUDT::wake_blocked() {
  unlock_then_notify_all(m_send_block_lock, m_send_block_cond);
  unlock_then_notify_all(m_recv_data_lock, m_recv_data_cond);
}

void CUDT::close() {
  if (!m_opened) return;
  if (m_connected) m_send_queue->schedule()->remove(this);
  m_closing = true;
  unlock_then_notify_all(m_connect_wait_lock, m_connect_cond);
  std::lock_guard<std::mutex> lock(m_connection_lock);
  wake_blocked();
  { std::lock_guard<std::mutex> s(m_send_lock); }
  { std::lock_guard<std::mutex> r(m_recv_lock); }
  if (m_recv_queue) m_recv_queue->remove_connecting(m_id);
  if (m_connected) {
    if (!m_peer_shutdown) send_control(kCtlShutdown);
    m_cc->close();
    if (m_cache) {
      CInfoBlock info;
      ip_to_words(peer_addr(), info.m_ip, m_ip_version);
      info.m_ip_version = m_ip_version;
      info.m_rtt = m_rtt;
      info.m_bandwidth = m_bandwidth;
      m_cache->update(&info);
    }
    m_connected = false;
  }
  std::lock_guard<std::mutex> s(m_send_lock);
  std::lock_guard<std::mutex> r(m_recv_lock);
  m_opened = false;
  // The receive worker drops the socket from its lists on its next pass.
  if (m_recv_queue) m_recv_queue->wake();
}

void CUDT::mark_broken() {
  m_broken = true;
  m_closing = true;
  wake_blocked();
  if (m_recv_queue) m_recv_queue->wake();
}

bool CUDT::on_receive_list() const { return m_timer_node.m_on_list.load(); }

// Locked because the receive worker can replace the address while connecting. out needs room for
// an address of the socket's IP version.
void CUDT::copy_peer_address(sockaddr* out) {
  std::lock_guard<std::mutex> record(m_record_lock);
  std::memcpy(out, &m_peer_addr, addr_size(m_ip_version));
}

// Holds until complete_connection overwrites it with the address the peer reports.
void CUDT::set_self_address(const sockaddr* self) { ip_to_words(self, m_self_ip, m_ip_version); }

}  // namespace zc::transport
