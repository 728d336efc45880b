// The transfer-server client: logs in with the challenge answer, keeps the
// table of relayed peers with their relay keys, probes each ready peer through
// the relay, and hands relayed tunnel messages to the session.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "path/speed_test.h"
#include "platform/clock.h"
#include "relay/base_connection.h"
#include "relay/trans_types.h"

namespace zc::relay {

// Probe answers older than this make a peer's key unusable.
inline constexpr uint32_t kProbeAnswerLimitMs = 4000;
// Every this many probe-timer ticks a keep-alive goes out.
inline constexpr uint32_t kKeepAliveTicks = 16;

struct TransPeer {
  uint32_t key = 0;
  uint64_t machine_id = 0;
  bool ready = false;
  path::SpeedTestTrans speed;
};

class trans_client final : public base_connection {
 public:
  trans_client(boost::asio::io_context& io, std::shared_ptr<server_load_info> load,
               const TransIdentity& me, TsMessageSink* sink, const TransOptions& options = {});
  ~trans_client() override;

  // Requests a relay key for machine `m` (requester side).
  void register_peer(uint64_t m);
  // The key for `m`, or 0 when there is none or its probe answers stopped.
  uint32_t peer_key(uint64_t m);
  bool peer_ready(uint64_t m);
  // Registers `m` now when logged in, else once the login is accepted.
  void relay_peer(uint64_t m);

  bool connected() const { return connected_.load(std::memory_order_acquire); }
  void clear_connected() { connected_.store(false, std::memory_order_release); }
  bool logged_in() const { return logged_in_.load(std::memory_order_acquire); }
  const TransIdentity& identity() const { return me_; }

  struct PeerView {
    uint32_t key;
    uint64_t machine_id;
    bool ready;
    uint32_t probes_sent;
    uint64_t responses;
  };
  std::vector<PeerView> peers();

  // One whole message as the frame reader hands it over (fuzzers feed it here).
  bool take_frame(std::span<uint8_t> buffer, size_t length) { return on_message(buffer, length); }

 protected:
  void on_connected() override;
  bool on_message(std::span<uint8_t> buffer, size_t length) override;
  void close() override;

 private:
  // The port layer's tick count, which tests drive through its clock seam.
  static uint32_t now() { return platform::tick_count_ms(); }
  void arm_timer();
  void handle_timer(const boost::system::error_code& err);
  void on_challenge(std::span<const uint8_t> msg);
  void on_login_echo(std::span<const uint8_t> msg);
  void on_peer_requ(std::span<uint8_t> msg);
  void on_peer_resp(std::span<const uint8_t> msg);
  void on_peer_close(std::span<const uint8_t> msg);
  void on_probe_resp(std::span<const uint8_t> msg);
  void relayed(std::span<uint8_t> buffer, size_t length);
  void send_peer_requ(uint64_t m);
  TransPeer* find_machine(uint64_t m);

  const TransIdentity me_;
  TsMessageSink* const sink_;
  const uint32_t interval_ms_;

  std::atomic<bool> connected_{false};
  std::atomic<bool> logged_in_{false};
  uint32_t timer_ticks_ = 0;  // I/O thread only
  boost::asio::steady_timer timer_;

  std::mutex peer_mu_;
  std::vector<std::unique_ptr<TransPeer>> peers_;
  std::vector<uint64_t> pending_;
};

}  // namespace zc::relay
