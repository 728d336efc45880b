// The rendezvous connector: for each machine record one attempt against every
// candidate address, then a hello a second until the peer answers. The
// attempts are not threads of their own: a few driver threads step every
// running attempt and hello loop on timers, so thousands of machines cost a
// fixed number of threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "peers/peer_address.h"
#include "peers/peer_context.h"
#include "peers/port_probe.h"
#include "peers/remote_machine_info.h"
#include "peers/socket_state.h"

namespace zc::peers {

// How often a driver thread looks at its attempts and hello loops: an abort
// or a dead socket is noticed this soon, a new attempt starts this soon.
inline constexpr uint32_t kHelloPollMs = 20;
inline constexpr uint64_t kHelloIntervalUs = 1'000'000;
inline constexpr int kRendezvousMss = 1000;
// Driver threads, whatever the number of machines.
inline constexpr size_t kConnectorThreads = 4;

// A rendezvous-mode socket on `local_port` whose paired attempt against all
// candidates (the two ids as pair words) has started; kInvalidSocket when
// none could start.
UDTSOCKET start_rendezvous(std::span<const PeerAddress> candidates, uint16_t local_port,
                           uint64_t machine_id, uint64_t own_machine_id);
// The attempt is over (`aborted`, or its last step said so): the socket when
// it connected, else it is closed and kInvalidSocket returned.
UDTSOCKET end_rendezvous(UDTSOCKET sock, bool aborted, const SocketStateQuery& state);

// Runs the connectors of the table's records. A record's connector is
// cancelled by its abort_connect or by a new generation (a restart); its
// results are published under the record's job lock, so an erase that takes
// that lock never races a publication and never waits for a thread.
class CConnectorDriver {
 public:
  CConnectorDriver(PeerContext& ctx, SocketStateQuery state, size_t threads = kConnectorThreads);
  ~CConnectorDriver();  // every connector ends; sockets of unfinished attempts are closed
  CConnectorDriver(const CConnectorDriver&) = delete;
  CConnectorDriver& operator=(const CConnectorDriver&) = delete;

  // Starts the record's connector for its current generation; it begins
  // within one driver pass.
  void start(std::shared_ptr<RemoteMachineInfo> rec);
  // Connectors still running (attempts and hello loops).
  size_t running() const { return running_.load(); }

 private:
  enum class Phase : uint8_t { kStart, kRendezvous, kHello };
  struct Job {
    std::shared_ptr<RemoteMachineInfo> rec;
    uint32_t generation = 0;
    Phase phase = Phase::kStart;
    UDTSOCKET sock = transport::kInvalidSocket;
    uint64_t next_hello = 0;
    // Port probing beside the attempt (see port_probe.h); none when off.
    std::unique_ptr<CPortProbe> probe;
  };
  struct Lane {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Job> incoming;
    std::thread thread;
  };

  void run(Lane& lane);
  // One look at a job; false when it is over.
  bool step(Job& job);
  bool cancelled(const Job& job) const;
  // The probe reached this side at `port`: the attempt starts again there.
  void move_to_port(Job& job, uint16_t port);
  void drop(Job& job);

  PeerContext& ctx_;
  const SocketStateQuery state_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> next_lane_{0};
  std::atomic<size_t> running_{0};
  std::vector<std::unique_ptr<Lane>> lanes_;
};

}  // namespace zc::peers
