#include <vector>

#include "log/debug_log.h"
#include "tunnel/connection_list.h"

namespace zc::tunnel {

namespace {
unsigned long long llx(uint64_t v) { return static_cast<unsigned long long>(v); }
}  // namespace

// The periodic acknowledgements of one pass, per socket, back to back: one
// transport call carries them all. Idle tunnels each acknowledge once a
// second, and a hundred of them would otherwise cost a hundred sends and
// transport packets a second on each side.
struct CRdpConnectionList::AckRun {
  int socket;
  std::vector<uint8_t> bytes;
  std::vector<size_t> sizes;
};

void CRdpConnectionList::send_runs(std::vector<AckRun>& runs) {
  std::vector<protocol::MsgBytes> messages;
  for (AckRun& r : runs) {
    messages.clear();
    size_t at = 0;
    for (size_t n : r.sizes) {
      messages.emplace_back(r.bytes.data() + at, n);
      at += n;
    }
    m_ctx.send_packets(r.socket, messages);
  }
  runs.clear();
}

// A tunnel's periodic acknowledgement joins its socket's run when the
// transport has room for the whole run; false leaves it due.
bool CRdpConnectionList::queue_ack(const ConnPtr& c, int socket, std::vector<AckRun>& runs) {
  const uint64_t now = m_ctx.now_us();
  if (!c->recv_window.ack_due(now)) return true;
  AckRun* run = nullptr;
  for (AckRun& r : runs)
    if (r.socket == socket) run = &r;
  const int64_t queued = run ? int64_t(run->bytes.size()) : 0;
  if (m_ctx.send_room(socket) < queued + kAckRoom) return false;
  protocol::Packet ack = c->recv_window.make_ack(c->socket_rem, c->rem_id, false, now);
  if (!ack) return true;
  if (!run) {
    runs.push_back({socket, {}, {}});
    run = &runs.back();
  }
  const protocol::MsgBytes b = ack.bytes();
  run->bytes.insert(run->bytes.end(), b.begin(), b.end());
  run->sizes.push_back(b.size());
  return true;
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

// On the I/O thread, without the table lock: each tunnel's timers, its
// periodic acknowledgement, what is left of a re-send and the idle limits.
void CRdpConnectionList::pump_pass() {
  finish_removed();
  m_retired.close_due(m_ctx.now_us());
  m_pump_busy = false;
  if (!m_ctx.has_session()) return;
  std::vector<AckRun> acks;
  for (const ConnPtr& c : snapshot()) {
    if (c->removed) continue;
    if (c->ending == RdpConnection::Ending::kDraining) {
      pump_ending(c, -1, m_ctx.now_us());
      continue;
    }
    if (!c->established()) {
      m_pump_busy = true;
      repeat_conn_request(c, m_ctx.now_us());
      continue;
    }
    int socket;
    const uint32_t usock = c->usock;  // once: a path change may set it meanwhile
    // A tunnel that loses its carrier ends without its peer's word: the stream
    // may be cut anywhere, so its local socket is reset.
    if (usock == 0) {
      if (m_ctx.status() <= 5) {
        remove(c, true);  // cut: the peer never ended the stream
        continue;
      }
      socket = m_ctx.cloud_socket();
    } else if (!m_ctx.socket_connected(usock)) {
      fall_back_to_cloud(c);
      if (c->removed) continue;
      socket = m_ctx.cloud_socket();
    } else {
      socket = static_cast<int>(usock);
    }
    // No cloud socket either: nothing can carry the tunnel. The stream was cut
    // wherever the path died, whether or not this side still held data.
    if (socket < 0) {
      remove(c, true);
      continue;
    }

    // An ending tunnel's acknowledgement goes before its disconnect.
    if (c->ending == RdpConnection::Ending::kNone
            ? !queue_ack(c, socket, acks)
            : !c->recv_window.send_ack(m_ctx, socket, c->socket_rem, c->rem_id, false))
      c->ack_wanted = true;
    if (c->removed) continue;
    c->send_window.continue_resend(m_ctx, socket);
    if (c->removed) continue;
    const uint64_t now = m_ctx.now_us();
    if (!c->send_window.check_retransmit(m_ctx, socket, now)) {
      remove(c, true);
      continue;
    }
    if (c->removed) continue;
    if (c->ending != RdpConnection::Ending::kNone) {
      m_pump_busy = true;
      if (pump_ending(c, socket, now)) continue;
    }
    if (c->send_window.first() != c->send_window.end() || c->send_window.resend_pending() ||
        c->ack_wanted)
      m_pump_busy = true;
    // Read once: the receiving thread may move it between two reads.
    const uint64_t last = c->last_active.load(std::memory_order_relaxed);
    const uint64_t since = now > last ? now - last : 0;
    if (c->active == 1 && since > kActiveUs) c->active = 0;
    // The peer fell silent: the stream may have been cut anywhere.
    if (c->active == 0 && since > kIdleUs) remove(c, true);
  }
  send_runs(acks);
  finish_removed();
}

bool CRdpConnectionList::pump_ending(const ConnPtr& c, int socket, uint64_t now) {
  const uint64_t start = c->ending_since;  // once, as last_active
  const uint64_t since = now > start ? now - start : 0;
  if (c->ending == RdpConnection::Ending::kDraining) {
    if (since <= kDrainUs) return false;
    debug_log("tunnel socket_lcl=%u: the local peer took too long to read the rest\n",
              c->socket_lcl);
    c->lost = true;
    remove(c);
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
  remove(c);
  return true;
}

}  // namespace zc::tunnel
