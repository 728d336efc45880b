// The process's owner of every transport socket: ids, the socket and closed
// tables, one multiplexer per shared local port, and the collector thread that
// closes broken sockets and destroys closed ones.
// Threads, locks and their order: README.md in this directory.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "transport/udt.h"

namespace zc::transport {

class CUDT;
class CSendQueue;
class CRecvQueue;
class CUdpChannel;
class CPortTimer;
class CPathCache;

struct CSocketEntry {
  std::atomic<SocketState> m_status{UNBOUND};
  uint64_t m_timestamp = 0;  // µs, when closed or found broken
  int m_ip_version = AF_INET;
  sockaddr_storage m_self_addr{};
  sockaddr_storage m_peer_addr{};
  UDTSOCKET m_id = 0;
  UDTSOCKET m_listen_id = 0;
  UDTSOCKET m_peer_id = 0;
  int32_t m_isn = 0;
  std::unique_ptr<CUDT> m_udt;
  int m_mux_id = -1;
  std::mutex m_control_lock;  // serialises bind, connect and close on this socket
};

struct CPortMultiplexer {
  std::unique_ptr<CUdpChannel> m_channel;
  std::unique_ptr<CPortTimer> m_timer;
  std::unique_ptr<CSendQueue> m_send_queue;
  std::unique_ptr<CRecvQueue> m_recv_queue;
  int m_port = 0;
  int m_ip_version = AF_INET;
  int m_mss = 0;
  int m_ref_count = 0;
  bool m_reusable = false;
  int m_id = 0;

  CPortMultiplexer();
  ~CPortMultiplexer();  // stops the workers, then closes the channel
};

class CSocketManager {
 public:
  CSocketManager();
  ~CSocketManager();

  int startup();
  int cleanup();
  bool running() const { return m_collector_running.load(); }

  UDTSOCKET create_socket(int af, int type);
  int bind(UDTSOCKET u, const sockaddr* name, int namelen);
  int connect(UDTSOCKET u, const sockaddr* name, int namelen,
              const std::atomic<uint8_t>* abort = nullptr);
  int connect_rendezvous(UDTSOCKET u, const addrinfo* const* candidates, int count, uint32_t w0,
                         uint32_t w1, uint32_t w2, uint32_t w3, const std::atomic<uint8_t>* abort);
  int rendezvous_start(UDTSOCKET u, const addrinfo* const* candidates, int count, uint32_t w0,
                       uint32_t w1, uint32_t w2, uint32_t w3);
  int rendezvous_step(UDTSOCKET u);
  int rendezvous_probe(UDTSOCKET u, const sockaddr* to, int tolen);
  int close(UDTSOCKET u);
  void getpeername(UDTSOCKET u, sockaddr* name, int* namelen);
  void getsockname(UDTSOCKET u, sockaddr* name, int* namelen);
  int select(UdtSocketSet* readfds, const timeval* timeout);
  SocketState get_state(UDTSOCKET u);
  StreamEnd stream_end(UDTSOCKET u);
  bool rate_reports(UDTSOCKET u, UdtRateReports* out);

  // Called by a connection whose handshake completed (any thread).
  void on_connected(UDTSOCKET u);

  // The connection of a socket that is in the socket table and not CLOSED;
  // raises 5004 otherwise. The reference keeps the socket alive: the
  // collector destroys a closed socket only once the tables hold the last
  // reference to it.
  std::shared_ptr<CUDT> lookup(UDTSOCKET u);
  // Like lookup, without raising; null when unknown or closed.
  std::shared_ptr<CUDT> find(UDTSOCKET u);

  CPathCache* path_cache() { return m_cache.get(); }

  // Test seams: how long a closed socket stays in the closed table at least
  // (µs; 1 s by default), and one collector round run by the caller.
  void set_reclaim_delay(uint64_t us) { m_reclaim_delay_us = us; }
  void collect_now() { check_broken_sockets(); }
  // Test seam: what a new port's channel is (nullptr: a UDP socket).
  using ChannelFactory = std::unique_ptr<CUdpChannel> (*)(int version);
  void set_channel_factory(ChannelFactory f) { m_channel_factory.store(f); }

  // The calling thread's error object.
  static CUDTException& thread_error();
  static void set_thread_error(const CUDTException& e);

 private:
  std::shared_ptr<CSocketEntry> locate(UDTSOCKET u);  // not CLOSED, or raises 5004
  // Manager control lock held: the entry, open or closed; null when unknown.
  const CSocketEntry* open_or_closed(UDTSOCKET u) const;
  // Manager control lock held: nothing but the closed table refers to the
  // closed socket any more (no API call, select or worker holds it).
  static bool unreferenced(const std::shared_ptr<CSocketEntry>& s);
  UDTSOCKET next_id();
  void attach_port(CSocketEntry* s, const sockaddr* addr);
  void read_own_address(CSocketEntry* s);
  void collector();
  void check_broken_sockets();
  // Manager control lock held. A multiplexer left without sockets is handed
  // back: the caller destroys it (joining its workers) after releasing the
  // lock, which the receive worker may be waiting for.
  std::unique_ptr<CPortMultiplexer> remove_closed(UDTSOCKET u);
  void close_all_for_cleanup();

  // References are taken only from m_sockets, under m_control_lock, so once
  // a closed socket's count is 1 it stays 1.
  std::map<UDTSOCKET, std::shared_ptr<CSocketEntry>> m_sockets;
  std::map<UDTSOCKET, std::shared_ptr<CSocketEntry>> m_closed;
  std::mutex m_control_lock;  // both tables
  std::mutex m_id_lock;
  UDTSOCKET m_id_seed;
  std::map<int, std::unique_ptr<CPortMultiplexer>> m_multiplexers;
  std::mutex m_mux_lock;
  std::unique_ptr<CPathCache> m_cache;

  std::mutex m_startup_lock;
  int m_instances = 0;
  std::atomic<bool> m_closing{false};
  std::atomic<uint64_t> m_reclaim_delay_us{1000000};
  std::atomic<ChannelFactory> m_channel_factory{nullptr};
  std::atomic<bool> m_collector_running{false};
  std::mutex m_stop_lock;
  std::condition_variable m_stop_cond;
  std::thread m_collector;
};

// The one manager of the process.
CSocketManager& socket_manager();

}  // namespace zc::transport
