#include "relay/trans_client.h"

#include <algorithm>
#include <chrono>

#include "log/debug_log.h"
#include "platform/clock.h"
#include "protocol/md5.h"
#include "protocol/msg_tunnel.h"
#include "protocol/msg_types.h"
#include "protocol/wire.h"

namespace zc::relay {

namespace asio = boost::asio;
using namespace zc::protocol;

namespace {

uint16_t type_of(std::span<const uint8_t> m) { return MsgReader(m.data(), m.size()).u16(6); }
uint64_t machine_field(std::span<const uint8_t> m) { return MsgReader(m.data(), m.size()).u64(12); }
// Overwrites the header's machine id in place; on relayed messages this field carries the relay
// key instead.
void set_machine_field(std::span<uint8_t> m, uint64_t v) {
  MsgWriter(m.data(), m.size()).u64(12, v);
}

}  // namespace

trans_client::trans_client(asio::io_context& io, std::shared_ptr<server_load_info> load,
                           const TransIdentity& me, TsMessageSink* sink,
                           const TransOptions& options)
    : base_connection(io, std::move(load)),
      me_(me),
      sink_(sink),
      interval_ms_(options.probe_interval_ms),
      timer_(io) {}

trans_client::~trans_client() = default;

void trans_client::on_connected() {
  connected_.store(true, std::memory_order_release);
  // The server side (client type 0) never starts the timer, so it sends neither probes nor
  // keep-alives.
  if (me_.client_type == 0) return;
  timer_ticks_ = 0;
  // Called directly with a success code, so the first tick runs at once and arms the timer for the
  // next.
  handle_timer({});
}

void trans_client::close() {
  connected_.store(false, std::memory_order_release);
  logged_in_.store(false, std::memory_order_release);
  // The cancelled wait completes with an error, on which handle_timer returns without arming
  // again.
  timer_.cancel();
  base_connection::close();
}

void trans_client::arm_timer() {
  timer_.expires_after(std::chrono::milliseconds(interval_ms_));
  auto me = self<trans_client>();
  timer_.async_wait([me](const boost::system::error_code& err) { me->handle_timer(err); });
}

void trans_client::handle_timer(const boost::system::error_code& err) {
  if (err || closing()) return;
  {
    std::lock_guard<std::mutex> lock(peer_mu_);
    const uint32_t t = now();
    for (auto& p : peers_) {
      if (!p->ready) continue;
      p->speed.on_probe_sent(path::kProbeBytes, t);
      const Packet probe =
          build_speed_test_requ({me_.user_id, ts_key_field(p->key)}, p->speed.probes_sent());
      send(probe.bytes());
    }
  }
  if (++timer_ticks_ % kKeepAliveTicks == 0) send(build_ts_keepalive(me_.user_id));
  arm_timer();
}

bool trans_client::on_message(std::span<uint8_t> buffer, size_t length) {
  // A view into the same buffer, not a copy: handlers that change the type or the machine field
  // edit the received bytes themselves.
  const auto msg = buffer.first(length);
  switch (type_of(msg)) {
    case TS_MSG_CHALLENGE:
      on_challenge(msg);
      break;
    case TS_MSG_LOGIN:
      on_login_echo(msg);
      break;
    case TS_MSG_PEER_REQU:
      on_peer_requ(msg);
      break;
    case TS_MSG_PEER_RESP:
      on_peer_resp(msg);
      break;
    case TS_MSG_PEER_CLOSE:
      on_peer_close(msg);
      break;
    case CLD_MSG_SPEED_TEST_REQU:
      // Returned unchanged but for the type; the key in the header names the peer.
      MsgWriter(msg.data(), msg.size()).u16(6, CLD_MSG_SPEED_TEST_RESP);
      send(msg);
      break;
    case CLD_MSG_SPEED_TEST_RESP:
      on_probe_resp(msg);
      break;
    default:
      // Gets the whole buffer rather than just the message, since a reply written into it may be
      // longer than what arrived.
      relayed(buffer, length);
  }
  return true;
}

void trans_client::on_challenge(std::span<const uint8_t> msg) {
  const auto key = parse_ts_challenge(msg);
  if (!key) return;
  TsLogin login;
  login.client_type = me_.client_type;
  login.user_id = me_.user_id;
  login.machine_id = me_.machine_id;
  const std::string text = ts_login_text(*key, me_.machine_id);
  char digest[33];
  protocol::md5_hex(text.data(), text.size(), digest);
  login.answer.assign(digest, 32);
  send(build_ts_login(login));
}

void trans_client::on_login_echo(std::span<const uint8_t> msg) {
  const auto echo = parse_ts_login_echo(msg);
  // The login counts as accepted only if the echo repeats this client's own type, user id and
  // machine id with the expected value.
  if (!echo || echo->client_type != me_.client_type || echo->value != kTsLoginValue ||
      echo->user_id != me_.user_id || echo->machine_id != me_.machine_id) {
    return;
  }
  std::vector<uint64_t> pending;
  {
    // The flag changes and the list is copied under the lock that relay_peer holds for its check.
    // A machine is therefore either in this copy or its caller already sees the login, and no
    // request is lost in between.
    std::lock_guard<std::mutex> lock(peer_mu_);
    logged_in_.store(true, std::memory_order_release);
    pending = pending_;
  }
  // Runs after the lock is released, because register_peer takes it again.
  for (uint64_t m : pending) register_peer(m);
}

void trans_client::relay_peer(uint64_t m) {
  {
    std::lock_guard<std::mutex> lock(peer_mu_);
    // The server takes nothing but the login before it, so a request waits for it.
    if (!logged_in()) {
      // A machine asked for repeatedly before the login is queued once.
      if (std::find(pending_.begin(), pending_.end(), m) == pending_.end()) pending_.push_back(m);
      return;
    }
  }
  if (peer_key(m) == 0) register_peer(m);
}

// The caller must hold peer_mu_. The entries are held by unique_ptr, so a returned pointer
// survives growth of the vector but not removal of its entry.
TransPeer* trans_client::find_machine(uint64_t m) {
  for (auto& p : peers_) {
    if (p->machine_id == m) return p.get();
  }
  return nullptr;
}

// Adds the entry before sending, because on_peer_resp ignores answers for machines not in the
// table. A repeated call while the answer is outstanding sends the request again without a second
// entry.
void trans_client::register_peer(uint64_t m) {
  std::lock_guard<std::mutex> lock(peer_mu_);
  TransPeer* p = find_machine(m);
  if (p && p->ready) return;
  if (!p) {
    auto fresh = std::make_unique<TransPeer>();
    fresh->machine_id = m;
    peers_.push_back(std::move(fresh));
  }
  send(build_ts_peer(TS_MSG_PEER_REQU, me_.user_id, me_.machine_id, {me_.machine_id, m, 0}));
}

// Answers a request from a peer, on the server side only. The request must name this machine as
// target and carry a key; a requester already in the table gets the new key in its existing entry.
void trans_client::on_peer_requ(std::span<uint8_t> msg) {
  const auto requ = parse_ts_peer(msg);
  if (!requ || me_.client_type != 0 || requ->target != me_.machine_id || requ->key == 0) return;
  std::lock_guard<std::mutex> lock(peer_mu_);
  if (TransPeer* p = find_machine(requ->requester)) {
    p->key = requ->key;
    p->ready = true;
  } else {
    auto fresh = std::make_unique<TransPeer>();
    fresh->key = requ->key;
    fresh->machine_id = requ->requester;
    fresh->ready = true;
    peers_.push_back(std::move(fresh));
  }
  // The request itself goes back as the answer with just its type changed, so both machine ids and
  // the key return as they came.
  MsgWriter(msg.data(), msg.size()).u16(6, TS_MSG_PEER_RESP);
  send(msg);
}

void trans_client::on_peer_resp(std::span<const uint8_t> msg) {
  const auto resp = parse_ts_peer(msg);
  if (!resp || resp->key == 0 || resp->requester != me_.machine_id) return;
  std::lock_guard<std::mutex> lock(peer_mu_);
  if (TransPeer* p = find_machine(resp->target)) {
    p->key = resp->key;
    p->ready = true;
  }
}

void trans_client::on_peer_close(std::span<const uint8_t> msg) {
  const auto key = parse_ts_peer_close(msg);
  // Entries still waiting for an answer have key 0, so a zero key would remove them all.
  if (!key || *key == 0) return;
  std::vector<uint64_t> closed;
  {
    std::lock_guard<std::mutex> lock(peer_mu_);
    std::erase_if(peers_, [&](const auto& p) {
      if (p->key != *key) return false;
      closed.push_back(p->machine_id);
      return true;
    });
  }
  // Outside the peer lock: the tunnel re-sends, which may come back here.
  if (sink_)
    for (const uint64_t m : closed) sink_->on_peer_closed(m);
}

void trans_client::on_probe_resp(std::span<const uint8_t> msg) {
  const auto probe = parse_speed_test(msg);
  if (!probe) return;
  const uint32_t key = ts_key_of(probe->machine);
  std::lock_guard<std::mutex> lock(peer_mu_);
  const uint32_t t = now();
  for (auto& p : peers_) {
    // The zero test keeps peers without a key from being credited with an echo.
    if (p->key == key && key != 0) {
      p->speed.on_response(static_cast<uint32_t>(msg.size()), probe->seq, t);
    }
  }
}

uint32_t trans_client::peer_key(uint64_t m) {
  std::lock_guard<std::mutex> lock(peer_mu_);
  const TransPeer* p = find_machine(m);
  if (!p) return 0;
  // Until the first echo there is no age to judge, so the key is given out as it stands, 0
  // included. Afterwards it depends on the last echo: one at tick 10000 keeps the key usable up to
  // tick 14000, and at 14001 the result is 0.
  if (p->speed.total_responses() == 0) return p->key;
  return platform::ticks_since(now(), p->speed.last_response_tick()) <= kProbeAnswerLimitMs ? p->key
                                                                                            : 0;
}

bool trans_client::peer_ready(uint64_t m) {
  std::lock_guard<std::mutex> lock(peer_mu_);
  const TransPeer* p = find_machine(m);
  return p && p->ready;
}

void trans_client::relayed(std::span<uint8_t> buffer, size_t length) {
  const auto msg = buffer.first(length);
  const uint32_t key = ts_key_of(machine_field(msg));
  uint64_t peer = 0;
  {
    std::lock_guard<std::mutex> lock(peer_mu_);
    for (const auto& p : peers_) {
      if (p->key == key && key != 0) peer = p->machine_id;
    }
  }
  if (peer == 0 || !sink_) return;
  const uint16_t type = type_of(msg);
  if (type != CLD_MSG_ERROR_RESP) {
    const bool disconn = type == CLD_MSG_RDP_DISCONN_REQU || type == CLD_MSG_RDP_DISCONN_RESP;
    set_machine_field(msg, disconn ? peer : me_.machine_id);
  }
  if (!sink_->on_ts_message(buffer, length, peer)) return;
  set_machine_field(buffer, ts_key_field(key));
  send(buffer);
}

std::vector<trans_client::PeerView> trans_client::peers() {
  std::lock_guard<std::mutex> lock(peer_mu_);
  std::vector<PeerView> out;
  for (const auto& p : peers_) {
    out.push_back(
        {p->key, p->machine_id, p->ready, p->speed.probes_sent(), p->speed.total_responses()});
  }
  return out;
}

}  // namespace zc::relay
