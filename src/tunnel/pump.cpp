#include "log/debug_log.h"
#include "platform/thread.h"
#include "tunnel/connection_list.h"

namespace zc::tunnel {

using Lock = std::lock_guard<std::recursive_mutex>;

namespace {
unsigned long long llx(uint64_t v) { return static_cast<unsigned long long>(v); }
}  // namespace

void CRdpConnectionList::pump_loop() {
  platform::set_thread_name("zc-rdp-pump");
  while (!stopping()) {
    pump_pass();
    platform::sleep_ms(kPumpIntervalMs);
  }
}

// The direct socket of the connection's machine broke: every tunnel that used
// it moves to the cloud socket and re-sends what the dead socket had in flight.
void CRdpConnectionList::fall_back_to_cloud(const ConnPtr& broken) {
  const uint32_t dead = broken->usock;
  const int cloud = m_ctx.cloud_socket();
  for (const ConnPtr& c : snapshot()) {
    if (c->removed || c->rem_id != broken->rem_id || c->usock != dead) continue;
    c->usock = 0;
    if (c->ending == RdpConnection::Ending::kDraining) continue;  // nothing more goes out
    debug_log("与对端的打洞socket失效: Rem_Machine_id = 0x%llx", llx(c->rem_id));
    if (c->established() && cloud >= 0) c->send_window.resend_all(m_ctx, cloud);
  }
}

void CRdpConnectionList::pump_pass() {
  Lock g(m_connections_lock);
  m_retired.close_due(m_ctx.now_us());
  if (!m_ctx.has_session()) return;
  for (const ConnPtr& c : snapshot()) {
    if (c->removed) continue;
    if (c->ending == RdpConnection::Ending::kDraining) {
      pump_ending(c, -1, m_ctx.now_us());
      continue;
    }
    if (!c->established()) {
      repeat_conn_request(c, m_ctx.now_us());
      continue;
    }
    int socket;
    if (c->usock == 0) {
      if (m_ctx.status() <= 5) {
        remove_locked(c);
        continue;
      }
      socket = m_ctx.cloud_socket();
    } else if (!m_ctx.socket_connected(c->usock)) {
      fall_back_to_cloud(c);
      if (c->removed) continue;
      socket = m_ctx.cloud_socket();
    } else {
      socket = static_cast<int>(c->usock);
    }
    if (socket < 0) {  // no cloud socket either: nothing can carry the tunnel
      remove_locked(c);
      continue;
    }

    c->recv_window.send_ack(m_ctx, socket, c->socket_rem, c->rem_id, false);
    if (c->removed) continue;
    c->send_window.continue_resend(m_ctx, socket);
    if (c->removed) continue;
    const uint64_t now = m_ctx.now_us();
    if (!c->send_window.check_retransmit(m_ctx, socket, now)) {
      remove_locked(c, true);
      continue;
    }
    if (c->removed) continue;
    if (c->ending != RdpConnection::Ending::kNone && pump_ending(c, socket, now)) continue;
    const uint64_t since = now > c->last_active ? now - c->last_active : 0;
    if (c->active == 1 && since > kActiveUs) c->active = 0;
    // The peer fell silent: the stream may have been cut anywhere.
    if (c->active == 0 && since > kIdleUs) remove_locked(c, true);
  }
}

bool CRdpConnectionList::pump_ending(const ConnPtr& c, int socket, uint64_t now) {
  const uint64_t since = now > c->ending_since ? now - c->ending_since : 0;
  if (c->ending == RdpConnection::Ending::kDraining) {
    if (since <= kDrainUs) return false;
    debug_log("tunnel socket_lcl=%u: the local peer took too long to read the rest\n",
              c->socket_lcl);
    c->lost = true;
    remove_locked(c);
    return true;
  }
  if (!c->send_window.held()) {
    end_connection(c, socket);
    return true;
  }
  if (since <= kFinishUs) return false;
  // No disconnect request: the peer would take it for a whole stream. It
  // ends its half at its idle limit.
  debug_log("tunnel socket_lcl=%u: sent data unacknowledged at the local end\n", c->socket_lcl);
  c->lost = true;
  remove_locked(c);
  return true;
}

}  // namespace zc::tunnel
