// The transfer server's protocol logic: challenge and login, peer set-up with
// relay keys, forwarding by key, and closing keys. Like CloudCore it owns no
// socket; the I/O layer frames messages (at most 2048 bytes) and carries out
// the outbox. Thread-safe (one lock).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "outbox.h"
#include "protocol/msg_cloud_requests.h"
#include "protocol/msg_ts.h"

namespace zc::devcloud {

struct TsHooks {
  // Whether the cloud has this machine logged in with these ids.
  std::function<bool(uint32_t user_id, uint64_t machine_id, uint16_t client_type)> online;
  std::function<uint64_t()> mono_ms;
  std::function<uint64_t()> random;
};

struct TsKeyView {
  uint32_t key;
  uint64_t requester, target;
  bool answered;
};

// The answer a client gives to challenge `key`: MD5 of the login text, in hex.
std::string login_digest(uint32_t key, uint64_t machine_id);

class TsCore {
 public:
  static constexpr uint64_t kLoginTimeoutMs = 10000;
  // A peer request for a machine that has not logged in here yet waits for it,
  // so the order in which two hosts start does not matter.
  static constexpr uint64_t kHeldRequestMs = 60000;
  static constexpr size_t kMaxHeldPerConn = 64;
  static constexpr size_t kMaxHeld = 4096;

  explicit TsCore(TsHooks hooks) : hooks_(std::move(hooks)) {}

  void connected(ConnId conn);
  void received(ConnId conn, protocol::cloud_side::MsgBytes msg);
  void disconnected(ConnId conn);
  // Closes connections that did not log in in time.
  void tick();
  Outbox take_outbox();

  // The connection that has waited longest without logging in, and how many wait.
  std::optional<ConnId> oldest_unauthenticated();
  size_t unauthenticated();

  bool close_key(uint32_t key);
  std::vector<TsKeyView> keys();

 private:
  struct Conn {
    uint32_t challenge = 0;
    bool logged_in = false;
    uint32_t user_id = 0;
    uint64_t machine_id = 0;
    uint16_t client_type = 0;
    uint64_t since_ms = 0;
  };
  struct Relay {
    uint64_t requester = 0, target = 0;
    ConnId requester_conn = 0, target_conn = 0;
    bool answered = false;
  };

  void login(ConnId conn, Conn& c, protocol::cloud_side::MsgBytes msg);
  struct Held {
    ConnId conn = 0;
    protocol::TsPeer peer;
    uint64_t since_ms = 0;
  };

  void peer_requ(ConnId conn, Conn& c, protocol::cloud_side::MsgBytes msg);
  // False when the target is not logged in here.
  bool forward_peer_requ(ConnId conn, const Conn& c, const protocol::TsPeer& p);
  void hold(ConnId conn, const protocol::TsPeer& p);
  void release_held(uint64_t target);
  void peer_resp(ConnId conn, protocol::cloud_side::MsgBytes msg);
  void relay(ConnId conn, protocol::cloud_side::MsgBytes msg);
  void drop(ConnId conn);  // closes the connection and every key it holds
  uint32_t new_key();

  std::mutex mu_;
  TsHooks hooks_;
  std::map<ConnId, Conn> conns_;
  std::map<uint64_t, ConnId> by_machine_;
  std::map<uint32_t, Relay> relays_;
  std::vector<Held> held_;  // oldest first
  Outbox out_;
};

}  // namespace zc::devcloud
