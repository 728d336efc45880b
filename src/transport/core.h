// One transport connection: options, state, the regular, rendezvous and paired
// multi-address handshakes, and the data transfer engine that runs while it is
// connected (send and receive, packing, ACK, loss reports and timers).
// Threads, locks and their order: README.md in this directory.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/net.h"
#include "transport/connection.h"
#include "transport/handshake.h"
#include "transport/packet.h"

struct addrinfo;

namespace zc::transport {

class CSendQueue;
class CRecvQueue;
class CSendBuffer;
class CRecvBuffer;
class CSendLossList;
class CRecvLossList;
class CAckHistory;
class CArrivalWindow;
class CCC;
class CCCVirtualFactory;
class CPathCache;

class CUDT : public CConnection {
 public:
  CUDT();
  ~CUDT();
  CUDT(const CUDT&) = delete;
  CUDT& operator=(const CUDT&) = delete;

  // Connection core.
  void open();
  void set_option(int opt, const void* value, int len);
  // A non-null `abort` that becomes non-zero ends the wait like the deadline does.
  void connect(const sockaddr* peer, const std::atomic<uint8_t>* abort = nullptr);
  void connect_rendezvous(const addrinfo* const* candidates, int count, uint32_t w0, uint32_t w1,
                          uint32_t w2, uint32_t w3, const std::atomic<uint8_t>* abort);
  // The same attempt without a waiting thread: the start sends the first
  // round and returns; each step sends the next round when it is due and
  // tells the outcome (0 still connecting, 1 connected, -1 failed or timed out).
  void rendezvous_start(const addrinfo* const* candidates, int count, uint32_t w0, uint32_t w1,
                        uint32_t w2, uint32_t w3);
  int rendezvous_step();
  // The stepped attempt's current request, once, to an address outside its
  // candidates (the answering source is adopted as from any candidate): 0
  // sent, 1 the attempt is no longer waiting for a peer; raises when the
  // socket never started one.
  int rendezvous_probe(const sockaddr* to);
  // One handshake response (receive worker): 0 connected, 1 the handshake
  // goes on, -1 unusable.
  int connect(const CUdtPacket& response) override;
  void close();

  // Data transfer (application threads).
  int send(const char* data, int len);
  int recv(char* data, int len);
  int readable_bytes() const;
  int64_t unacked_bytes() const;
  // Bytes in the send buffer not yet sent once.
  int64_t backlog_bytes();

  // Send worker: the next data packet; its payload length and the next send time (ticks).
  int pack_data(CUdtPacket& packet, uint64_t& ts) override;
  void on_batch_sent() override;
  // Receive worker.
  int process_data(CRecvUnit* unit) override;
  void process_control(CUdtPacket& packet) override;
  void check_timers(uint64_t now) override;
  void check_timers() { check_timers(ticks()); }
  bool check_ack(uint64_t now) override;
  uint64_t next_timer(uint64_t now) override;

  // Socket manager glue.
  void attach(CSendQueue* send_queue, CRecvQueue* recv_queue);
  void copy_peer_address(sockaddr* out);
  void set_self_address(const sockaddr* self);
  void mark_broken();
  bool on_receive_list() const;
  bool worker_holds() const { return m_worker_holds.load() > 0; }

  // Identity and options.
  int32_t m_sock_type = 1;
  int32_t m_peer_id = 0;
  int32_t m_packet_size = 0;
  int32_t m_mss = 1500;
  bool m_blocking_send = true;
  int32_t m_flow_window_limit = 25600;
  int32_t m_send_buffer_packets = 8192;
  int32_t m_recv_buffer_packets = 8192;
  uint16_t m_linger_on = 1;
  uint16_t m_linger_seconds = 180;
  int32_t m_udp_send_buffer = 65536;
  int32_t m_udp_recv_buffer = 8192 * 1500;
  int32_t m_send_timeout = -1;
  int32_t m_recv_timeout = -1;
  bool m_reuse_address = true;
  int64_t m_max_bandwidth = -1;

  std::unique_ptr<CCCVirtualFactory> m_cc_factory;
  std::unique_ptr<CCC> m_cc;
  CPathCache* m_cache = nullptr;

  // State flags.
  std::atomic<bool> m_listening{false};
  std::atomic<bool> m_peer_shutdown{false};
  std::atomic<bool> m_peer_healthy{true};
  std::atomic<bool> m_opened{false};

  // Link counters.
  std::atomic<int> m_broken_grace{0};
  int m_expiry_count = 1;
  // The receive worker updates these; close() reads them for the path cache.
  std::atomic<int> m_bandwidth{1};
  std::atomic<int> m_rtt{100000};
  int m_rtt_var = 50000;
  int m_delivery_rate = 16;
  uint64_t m_linger_deadline = 0;

  // Handshake.
  int32_t m_isn = 0;

  // Sender side.
  std::unique_ptr<CSendBuffer> m_send_buffer;
  std::unique_ptr<CSendLossList> m_send_loss_list;
  // Payloads of retransmissions on their way out, one per slot of a send
  // batch, used in turn: a batch holds at most that many.
  std::unique_ptr<char[]> m_retransmit_copy;
  int m_retransmit_slot = 0;
  std::atomic<uint64_t> m_interval{0};  // ticks between packets
  uint64_t m_lateness = 0;              // ticks
  std::atomic<int> m_flow_window{0};
  std::atomic<int> m_cwnd{16};
  std::atomic<int32_t> m_last_ack_received{0};
  int32_t m_last_data_ack = 0;  // the first block in the send buffer (m_ack_lock)
  int32_t m_full_ack = 0;       // the newest full ACK taken, freed or not yet (m_ack_lock)
  std::atomic<int32_t> m_send_seq{0};
  int32_t m_last_decrease_seq = 0;
  int32_t m_last_ack2_sent = 0;
  uint64_t m_last_ack2_time = 0;
  // The ACK point the peer reports, and when the packet there is resent if the
  // point still stands (ticks): written by the receive worker, claimed by
  // either worker.
  std::atomic<int32_t> m_stall_ack{-1};
  std::atomic<uint64_t> m_stall_deadline{~uint64_t(0)};
  std::atomic<uint64_t> m_stall_span{0};
  // The run the last repair resent ends before this number; its length.
  std::atomic<int32_t> m_repair_end{-1};
  std::atomic<int> m_repair_run{0};
  // The newest number the peer reported lost (receive worker; -1: none yet).
  std::atomic<int32_t> m_highest_reported_lost{-1};

  // Receiver side.
  std::unique_ptr<CRecvBuffer> m_recv_buffer;
  std::unique_ptr<CRecvLossList> m_recv_loss_list;
  std::unique_ptr<CAckHistory> m_ack_history;
  std::unique_ptr<CArrivalWindow> m_recv_window;
  int32_t m_last_ack_sent = 0;
  uint64_t m_last_full_ack_time = 0;
  int32_t m_last_ack_confirmed = 0;
  int32_t m_ack_counter = 0;
  int32_t m_recv_seq = 0;
  uint64_t m_last_warning_time = 0;
  int32_t m_peer_isn = 0;

  // Timing (ticks unless noted).
  uint64_t m_start_time = 0;  // µs
  uint64_t m_freq = 1;
  uint64_t m_next_ack_time = 0;
  uint64_t m_next_nak_time = 0;
  uint64_t m_syn_interval = 0;
  uint64_t m_ack_interval = 0;
  uint64_t m_nak_interval = 0;
  std::atomic<uint64_t> m_last_response_time{0};
  uint64_t m_min_nak_interval = 0;
  uint64_t m_min_expiry_interval = 0;
  int m_packet_count = 0;
  int m_light_ack_count = 1;
  uint64_t m_target_time = 0;

  // Statistics (only tests read them).
  int64_t m_sent_total = 0, m_recv_total = 0, m_retrans_total = 0, m_send_loss_total = 0,
          m_ack_sent_total = 0, m_nak_sent_total = 0;
  std::atomic<int64_t> m_recv_loss_total{0};  // packets found missing on arrival
  // Arrival rates this receiver reported in full ACKs (word 4), for the
  // benchmark that compares them with the rate it measured.
  std::atomic<int64_t> m_rate_reports{0}, m_rate_reports_empty{0}, m_rate_report_sum{0};

  // Links.
  CSendQueue* m_send_queue = nullptr;
  CRecvQueue* m_recv_queue = nullptr;
  uint32_t m_self_ip[4] = {0, 0, 0, 0};

 private:
  void check_connect_preconditions();
  void prepare_request(const sockaddr* peer, int32_t req_type, const uint32_t pair[4]);
  void choose_isn();
  void send_request(const sockaddr* to, bool extended);
  void wait_for_progress(uint64_t max_us);
  void finish_connect(bool timed_out);
  // One paired handshake to each candidate, each with its own address in the peer field.
  void send_candidate_round(const sockaddr* const* to, int count, int round, bool first_round);
  int handle_response(const CUdtPacket& response);
  int complete_connection();
  void reply_to_handshake(const CUdtPacket& packet);
  // One per control packet type (receive worker); `arrival` is the packet's.
  void process_light_ack(const CUdtPacket& packet);
  void process_ack(const CUdtPacket& packet, uint64_t arrival);
  // Receive worker: the peer reported `ack` as its ACK point.
  void note_ack_point(int32_t ack, uint64_t now);
  // Either worker: true when it claimed the resend of a stalled ACK point and
  // put that packet on the loss list.
  bool repair_stalled_ack(uint64_t now);
  // The ACK point stands at a reported hole (a repair may come due).
  bool stall_pending() const;
  void process_loss_report(const CUdtPacket& packet);
  void process_congestion_warning();
  void process_ack2(const CUdtPacket& packet, uint64_t arrival);
  void process_shutdown();
  void process_drop_request(const CUdtPacket& packet);
  void break_connection(int grace);
  void wake_blocked();
  void send_control(int type, const int32_t* info = nullptr, void* payload = nullptr, int size = 0);
  void send_ack(bool light);
  uint64_t ack_step(uint64_t now);
  void send_loss_report(const int32_t* list, int words);
  void update_rate();
  // When the expiry timer fires next (ticks).
  uint64_t expiry_time();
  void update_rtt(int rtt);
  // m_ack_lock held: frees the blocks of the full ACK taken up to what the
  // kernel has been handed; true when it freed any.
  bool free_acked();
  // Room freed in the send buffer: a sender that asked for it hears of it.
  void announce_room();

 public:
  // udt_want_send_room: the next freeing of send-buffer room is announced.
  std::atomic<bool> m_room_wanted{false};

 private:
  int ack_position(int32_t s) const;  // offset of s from the last ACK received
  int ack_window() const;             // ack_position of the last sent + 1
  int send_packet(CUdtPacket& packet);
  uint64_t ticks() const;
  // When a received packet arrived: its own arrival time, or now for one that
  // did not come through the receive worker.
  uint64_t arrived(const CUdtPacket& packet) const {
    return packet.arrival() != 0 ? packet.arrival() : ticks();
  }

  mutable std::mutex m_connection_lock;
  // The stepped rendezvous's candidates, deadline and round (under m_connection_lock).
  std::vector<sockaddr_storage> m_rendezvous_targets;
  uint64_t m_rendezvous_deadline = 0;
  int m_rendezvous_round = 0;
  std::mutex m_handshake_lock;  // one connect(response) at a time
  // The connecting thread waits here for the worker to complete the handshake.
  std::mutex m_connect_wait_lock;
  std::condition_variable m_connect_cond;
  std::atomic<bool> m_connect_failed{false};  // buffers could not be allocated
  std::mutex m_send_block_lock;
  std::condition_variable m_send_block_cond;
  std::mutex m_ack_lock;
  std::mutex m_recv_data_lock;
  std::condition_variable m_recv_data_cond;
  std::mutex m_send_lock;
  std::mutex m_recv_lock;
};

}  // namespace zc::transport
