#include "ts_core.h"

#include "protocol/md5.h"
#include "protocol/msg_ts.h"
#include "protocol/msg_types.h"
#include "protocol/wire.h"

namespace zc::devcloud {

using namespace zc::protocol;
using namespace zc::protocol::cloud_side;
using cloud_side::AddressEntry;  // the cloud side's record, not the catalogue's

std::string login_digest(uint32_t key, uint64_t machine_id) {
  const std::string text = ts_login_text(key, machine_id);
  char hex[33];
  protocol::md5_hex(text.data(), text.size(), hex);
  return hex;
}

void TsCore::connected(ConnId conn) {
  std::lock_guard<std::mutex> lock(mu_);
  Conn c;
  c.challenge = static_cast<uint32_t>(hooks_.random());
  c.since_ms = hooks_.mono_ms();
  conns_[conn] = c;
  out_.sends.push_back({conn, build_ts_challenge(c.challenge)});
}

void TsCore::disconnected(ConnId conn) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!conns_.count(conn)) return;
  drop(conn);
  // drop() appends conn to closes as its last step, so the last entry is certain to be this one.
  out_.closes.pop_back();  // already gone
}

void TsCore::drop(ConnId conn) {
  // Every relay with this connection at either end goes, and the other end is told with a close
  // message for that key.
  for (auto it = relays_.begin(); it != relays_.end();) {
    const Relay& r = it->second;
    if (r.requester_conn == conn || r.target_conn == conn) {
      const ConnId other = r.requester_conn == conn ? r.target_conn : r.requester_conn;
      if (other && other != conn) out_.sends.push_back({other, build_ts_peer_close(it->first)});
      it = relays_.erase(it);
    } else {
      ++it;
    }
  }
  std::erase_if(held_, [conn](const Held& h) { return h.conn == conn; });
  auto c = conns_.find(conn);
  if (c != conns_.end()) {
    auto bm = by_machine_.find(c->second.machine_id);
    // The machine entry goes only if it still points at this connection.
    if (c->second.logged_in && bm != by_machine_.end() && bm->second == conn) by_machine_.erase(bm);
    conns_.erase(c);
  }
  out_.closes.push_back(conn);
}

void TsCore::tick() {
  std::lock_guard<std::mutex> lock(mu_);
  const uint64_t now = hooks_.mono_ms();
  // Ids are collected first because drop() erases from conns_, which would invalidate the loop.
  std::vector<ConnId> late;
  for (const auto& [id, c] : conns_) {
    if (!c.logged_in && now - c.since_ms > kLoginTimeoutMs) late.push_back(id);
  }
  for (ConnId id : late) drop(id);
  std::erase_if(held_, [now](const Held& h) { return now - h.since_ms > kHeldRequestMs; });
}

Outbox TsCore::take_outbox() {
  std::lock_guard<std::mutex> lock(mu_);
  Outbox o = std::move(out_);
  out_ = {};
  return o;
}

void TsCore::received(ConnId conn, MsgBytes msg) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = conns_.find(conn);
  if (it == conns_.end()) return;
  Conn& c = it->second;
  const auto h = parse_header(msg);
  if (!h || h->length != msg.size() || msg.size() > kTsMaxMessage) {
    drop(conn);
    return;
  }
  // Accepted before login too, but it leaves since_ms alone and so does not extend the login
  // deadline.
  if (h->type == TS_MSG_KEEPALIVE) return;
  if (!c.logged_in) {
    // Nothing but the login is taken before it.
    if (h->type == TS_MSG_LOGIN) {
      login(conn, c, msg);
    } else {
      drop(conn);
    }
    return;
  }
  switch (h->type) {
    // Messages of these types from a logged-in client are ignored; without these cases they would
    // fall through to relay().
    case TS_MSG_LOGIN:
    case TS_MSG_CHALLENGE:
    case TS_MSG_PEER_CLOSE:
      break;
    case TS_MSG_PEER_REQU:
      peer_requ(conn, c, msg);
      break;
    case TS_MSG_PEER_RESP:
      peer_resp(conn, msg);
      break;
    default:
      relay(conn, msg);
  }
}

void TsCore::login(ConnId conn, Conn& c, MsgBytes msg) {
  auto l = parse_ts_login(msg);
  // The answer must match the digest of this connection's own challenge and the claimed machine
  // id, and online() must confirm the ids.
  if (!l || l->value != kTsLoginValue || l->answer != login_digest(c.challenge, l->machine_id) ||
      !hooks_.online(l->user_id, l->machine_id, l->client_type)) {
    drop(conn);
    return;
  }
  // A newer login of the same machine replaces the older connection.
  auto old = by_machine_.find(l->machine_id);
  // Done before by_machine_ is set, since drop() erases the old entry. The reference c stays valid
  // because erasing from a std::map leaves other elements in place.
  if (old != by_machine_.end() && old->second != conn) drop(old->second);
  c.logged_in = true;
  c.user_id = l->user_id;
  c.machine_id = l->machine_id;
  c.client_type = l->client_type;
  by_machine_[l->machine_id] = conn;
  TsLogin echo = *l;
  echo.answer.clear();
  out_.sends.push_back({conn, build_ts_login_echo(echo)});
  // Comes after by_machine_ is set, because forward_peer_requ() looks the target up there, and
  // after the echo, so the target gets its login reply before any released request.
  release_held(l->machine_id);
}

void TsCore::peer_requ(ConnId conn, Conn& c, MsgBytes msg) {
  auto p = parse_ts_peer(msg);
  if (!p || p->requester != c.machine_id || p->target == c.machine_id) return;
  if (!forward_peer_requ(conn, c, *p)) hold(conn, *p);
}

bool TsCore::forward_peer_requ(ConnId conn, const Conn& c, const TsPeer& p) {
  auto t = by_machine_.find(p.target);
  if (t == by_machine_.end()) return false;
  const Conn& target = conns_.at(t->second);
  // Returning true keeps peer_requ() from holding the request.
  if (target.user_id != c.user_id) return true;  // answered by nothing, as for a stranger
  uint32_t key = 0;
  // A repeated request for the same requester and target keeps its key instead of adding a second
  // relay.
  for (auto& [k, r] : relays_) {
    if (r.requester == p.requester && r.target == p.target) {
      key = k;
      r.requester_conn = conn;
      r.target_conn = t->second;
      break;
    }
  }
  if (!key) {
    key = new_key();
    Relay r;
    r.requester = p.requester;
    r.target = p.target;
    r.requester_conn = conn;
    r.target_conn = t->second;
    relays_[key] = r;
  }
  TsPeer fwd = p;
  fwd.key = key;
  out_.sends.push_back({t->second, build_ts_peer(TS_MSG_PEER_REQU, c.user_id, c.machine_id, fwd)});
  return true;
}

void TsCore::hold(ConnId conn, const TsPeer& p) {
  // The limits are tested after any replaced entry has gone, so a connection with 64 requests
  // waiting can still repeat one of them: 63 remain, and the new one fits.
  size_t mine = 0;
  for (auto it = held_.begin(); it != held_.end();) {
    if (it->conn == conn && it->peer.target == p.target) {
      it = held_.erase(it);  // a repeated request replaces the waiting one
    } else {
      mine += it->conn == conn ? 1 : 0;
      ++it;
    }
  }
  if (mine >= kMaxHeldPerConn || held_.size() >= kMaxHeld) return;
  held_.push_back({conn, p, hooks_.mono_ms()});
}

void TsCore::release_held(uint64_t target) {
  std::vector<Held> due;
  std::erase_if(held_, [&](const Held& h) {
    if (h.peer.target != target) return false;
    due.push_back(h);
    return true;
  });
  for (const Held& h : due) {
    auto c = conns_.find(h.conn);
    if (c != conns_.end() && c->second.logged_in) forward_peer_requ(h.conn, c->second, h.peer);
  }
}

void TsCore::peer_resp(ConnId conn, MsgBytes msg) {
  auto p = parse_ts_peer(msg);
  if (!p) return;
  auto it = relays_.find(p->key);
  // Only the target's own connection may answer, and key, requester and target must all match the
  // relay.
  if (it == relays_.end() || it->second.target_conn != conn ||
      it->second.requester != p->requester || it->second.target != p->target) {
    return;
  }
  it->second.answered = true;
  out_.sends.push_back({it->second.requester_conn, std::vector<uint8_t>(msg.begin(), msg.end())});
}

void TsCore::relay(ConnId conn, MsgBytes msg) {
  MsgReader r(msg.data(), msg.size());
  const MsgHeader h = read_header(r);
  auto it = relays_.find(ts_key_of(h.machine_id));
  if (it == relays_.end()) return;
  const Relay& rel = it->second;
  ConnId other = 0;
  // The sender must be one of the key's two ends; for anyone else other stays 0 and the message is
  // dropped.
  if (rel.requester_conn == conn) other = rel.target_conn;
  if (rel.target_conn == conn) other = rel.requester_conn;
  if (!other) return;
  std::vector<uint8_t> fwd(msg.begin(), msg.end());
  // The receiving client finds its peer by the key in the low 32 bits.
  MsgWriter(fwd.data(), fwd.size()).u64(12, ts_key_field(it->first));
  out_.sends.push_back({other, std::move(fwd)});
}

// Zero is skipped because forward_peer_requ() uses it for "no key found", and a key in use is
// skipped because it identifies one relay.
uint32_t TsCore::new_key() {
  for (;;) {
    const uint32_t k = static_cast<uint32_t>(hooks_.random());
    if (k && !relays_.count(k)) return k;
  }
}

std::optional<ConnId> TsCore::oldest_unauthenticated() {
  std::lock_guard<std::mutex> lock(mu_);
  // Connection ids grow: the first one found waited longest.
  for (const auto& [id, c] : conns_) {
    if (!c.logged_in) return id;
  }
  return std::nullopt;
}

size_t TsCore::unauthenticated() {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (const auto& [id, c] : conns_) n += c.logged_in ? 0 : 1;
  return n;
}

bool TsCore::close_key(uint32_t key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = relays_.find(key);
  if (it == relays_.end()) return false;
  // Unlike in drop(), both ends are told, as both connections stay open.
  for (ConnId c : {it->second.requester_conn, it->second.target_conn}) {
    if (conns_.count(c)) out_.sends.push_back({c, build_ts_peer_close(key)});
  }
  relays_.erase(it);
  return true;
}

std::vector<TsKeyView> TsCore::keys() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<TsKeyView> out;
  for (const auto& [k, r] : relays_) out.push_back({k, r.requester, r.target, r.answered});
  return out;
}

}  // namespace zc::devcloud
