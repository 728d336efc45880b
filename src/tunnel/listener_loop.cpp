#include <algorithm>
#include <vector>

#include "log/debug_log.h"
#include "platform/thread.h"
#include "tunnel/connection_list.h"

namespace zc::tunnel {

using Lock = std::lock_guard<std::mutex>;

namespace {
unsigned long long llx(uint64_t v) { return static_cast<unsigned long long>(v); }
platform::TcpSocket fd_of(const RdpConnection& c) {
  return static_cast<platform::TcpSocket>(c.socket_lcl);
}
}  // namespace

// The tunnel's one I/O thread: every local socket, every tunnel send and
// acknowledgement on the direct path, and the timers.
void CRdpConnectionList::io_loop() {
  platform::set_thread_name("zc-rdp-io");
  while (!stopping()) {
    const uint64_t now = m_ctx.now_us();
    if (now >= m_next_pump_us) {
      pump_pass();
      m_next_pump_us = now + uint64_t(m_pump_busy ? kPumpIntervalMs : kIdlePumpIntervalMs) * 1000;
    }
    const uint64_t left_us = m_next_pump_us > now ? m_next_pump_us - now : 0;
    listen_pass(static_cast<int>(std::min<uint64_t>(left_us / 1000 + 1, kListenWaitMs)));
  }
}

// Whether the tunnel can take a whole read now: its sending window and the
// transport must both have room for 11 messages. A connection without a
// socket counts as readable, so read_local removes it.
bool CRdpConnectionList::can_read(RdpConnection& c, int socket, bool* window_full) {
  *window_full = false;
  if (socket < 0) return true;
  // The two shortages are told apart because they end differently: an acknowledgement wakes the
  // loop, while transport room has to be polled for.
  if (c.send_window.free_slots() < kReadMessages) {
    *window_full = true;
    return false;
  }
  return m_ctx.send_room(socket) >= kReadRoom;
}

bool CRdpConnectionList::wait_for_room(int socket, int64_t need, int* wait_ms) {
  if (m_room_token < 0 || !m_ctx.want_room(socket)) {
    *wait_ms = std::min(*wait_ms, kRoomRetryMs);
    return false;
  }
  // Asked first, looked after: room freed in between is seen here, later
  // room by the signal.
  return m_ctx.send_room(socket) >= need;
}

// What the receiving threads left due: the acknowledgement, and a re-send the
// path change asked for. Both go only as far as the transport has room.
void CRdpConnectionList::send_due(const ConnPtr& c, int socket, int* wait_ms) {
  if (socket < 0) return;
  const RdpConnection::Ending ending = c->ending;
  if (ending == RdpConnection::Ending::kDraining) return;  // nothing more goes out
  if (ending == RdpConnection::Ending::kFinishing && !c->send_window.held()) {
    end_connection(c, socket);
    return;
  }
  if (c->ack_wanted.exchange(false, std::memory_order_acq_rel) &&
      !c->recv_window.send_ack(m_ctx, socket, c->socket_rem, c->rem_id, false)) {
    c->ack_wanted = true;
    if (wait_for_room(socket, kAckRoom, wait_ms)) *wait_ms = 0;
  }
  if (c->send_window.resend_pending()) {
    c->send_window.continue_resend(m_ctx, socket);
    if (c->send_window.resend_pending() && wait_for_room(socket, kMessageRoom, wait_ms))
      *wait_ms = 0;
  }
}

void CRdpConnectionList::listen_pass(int max_wait_ms) {
  finish_removed();
  poll_pass(max_wait_ms);
  finish_removed();
}

void CRdpConnectionList::poll_pass(int max_wait_ms) {
  std::vector<platform::PollEntry> entries;
  entries.push_back({m_waker.handle(), true, false});
  size_t listeners = 0;
  {
    std::lock_guard<std::mutex> g(m_listeners_lock);
    for (const RdpListener& l : m_listeners) entries.push_back({l.socket, true, false});
    listeners = m_listeners.size();
  }
  // Round-robin: each pass starts one tunnel further, so that no tunnel's
  // reads always come first when the transport's room runs out.
  std::vector<ConnPtr> all;
  {
    Lock g(m_connections_lock);
    const size_t n = m_connections.size();
    all.reserve(n);
    if (n > 0) {
      const size_t first = m_next_first++ % n;
      for (size_t i = 0; i < n; ++i) all.push_back(m_connections[(first + i) % n]);
    }
  }
  std::vector<ConnPtr> watched;
  int wait = max_wait_ms;
  for (const ConnPtr& c : all) {
    if (!c->established() || c->removed) continue;
    const int socket = transport_for(*c);
    send_due(c, socket, &wait);
    if (c->removed) continue;
    bool readable = false;
    // An ending tunnel read its local stream's end already.
    if (c->ending == RdpConnection::Ending::kNone) {
      bool window_full = false;
      readable = can_read(*c, socket, &window_full);
      if (window_full && !c->paused) debug_log("**********send_window is full********");
      c->paused = window_full;
      // Short of transport room: the room signal ends the wait below.
      if (!readable && !window_full) readable = wait_for_room(socket, kReadRoom, &wait);
    }
    const bool writable = c->recv_window.has_output();
    if (!readable && !writable) continue;
    entries.push_back({fd_of(*c), readable, writable});
    watched.push_back(c);
  }

  const int r = platform::tcp_poll(entries, wait);
  if (r < 0) {
    debug_log("select error no=%d\n", platform::tcp_error());
    platform::sleep_ms(kPumpIntervalMs);
    return;
  }
  if (r == 0) return;
  if (entries[0].readable) {
    // Drained before the flag clears: a wake after the clear writes again,
    // and one before it is seen by the next pass, which reads every
    // tunnel's state afresh.
    m_waker.drain();
    m_wake_pending.store(false, std::memory_order_release);
  }
  accept_ready({entries.begin() + 1, entries.begin() + 1 + static_cast<long>(listeners)});

  for (size_t i = 0; i < watched.size(); ++i) {
    const platform::PollEntry& e = entries[1 + listeners + i];
    const ConnPtr& c = watched[i];
    if (e.writable && !c->removed) write_local(c);
    if (e.readable && !c->removed) read_local(c);
  }
}

void CRdpConnectionList::write_local(const ConnPtr& c) {
  const CRecvWindowQueue::Write w = c->recv_window.write_local(fd_of(*c));
  if (w == CRecvWindowQueue::Write::kError) c->lost = true;
  if (c->ending == RdpConnection::Ending::kDraining) {
    // Written out (a gap left in the window resets the socket), or failed.
    if (w != CRecvWindowQueue::Write::kBlocked) remove(c);
    return;
  }
  // Messages that moved up into the output queue are acknowledged now.
  const int socket = transport_for(*c);
  if (socket >= 0 && !c->recv_window.send_ack(m_ctx, socket, c->socket_rem, c->rem_id, false))
    c->ack_wanted = true;
}

void CRdpConnectionList::end_connection(const ConnPtr& c, int socket) {
  c->recv_window.send_ack(m_ctx, socket, c->socket_rem, c->rem_id, true);
  if (c->removed) return;
  send_disconnect(socket, c->rem_id, c->socket_rem, c->socket_lcl);
  if (c->removed) return;
  {
    Lock g(m_connections_lock);
    start_drain(c);
  }
}

// The disconnect request waits until the peer acknowledged everything sent:
// it ends the tunnel there, and what was still on its way would be dropped.
// The acknowledgement that empties the window wakes the I/O thread
// (send_due), the timer pass bounds the wait (pump_ending).
void CRdpConnectionList::local_end(const ConnPtr& c, int socket) {
  if (!c->send_window.held()) {
    end_connection(c, socket);
    return;
  }
  if (!c->recv_window.send_ack(m_ctx, socket, c->socket_rem, c->rem_id, true)) c->ack_wanted = true;
  if (c->removed) return;
  {
    Lock g(m_connections_lock);
    // The peer's disconnect may have come meanwhile: its drain stands.
    if (c->removed || c->ending != RdpConnection::Ending::kNone) return;
    c->ending_since = m_ctx.now_us();
    c->ending = RdpConnection::Ending::kFinishing;
  }
  m_pump_busy = true;
  debug_log("tunnel socket_lcl=%u: local end, %u messages wait for their acknowledgement\n",
            c->socket_lcl, c->send_window.end() - c->send_window.first());
}

void CRdpConnectionList::read_local(const ConnPtr& c) {
  const int socket = transport_for(*c);
  if (socket < 0) {
    remove(c, true);  // nothing carries the tunnel any more: a cut stream
    return;
  }
  bool window_full = false;
  if (!can_read(*c, socket, &window_full)) return;
  // As many whole messages as the window and the transport take now.
  const int64_t room = m_ctx.send_room(socket);
  const uint64_t fit = uint64_t(std::max<int64_t>(room, 0) / kMessageRoom);
  const uint64_t messages =
      std::min<uint64_t>({fit, c->send_window.free_slots(), kReadMessagesMax});
  if (messages == 0) return;

  static thread_local std::vector<uint8_t> buf(kReadMax);
  const size_t want = static_cast<size_t>(messages) * protocol::kRdpDataMax;
  const long n = platform::tcp_read(fd_of(*c), buf.data(), want);
  if (n > 0) {
    // Data in flight: the timer pass watches it at its short interval.
    if (!m_pump_busy) {
      m_pump_busy = true;
      m_next_pump_us = std::min(m_next_pump_us, m_ctx.now_us() + uint64_t(kPumpIntervalMs) * 1000);
    }
    c->send_window.send_data(m_ctx, socket, c->rem_id, c->socket_rem, buf.data(),
                             static_cast<size_t>(n));
    if (!c->removed && !c->recv_window.send_ack(m_ctx, socket, c->socket_rem, c->rem_id, false))
      c->ack_wanted = true;
    return;
  }
  if (n == 0) {
    debug_log("tcp connection is closed.\n");
    local_end(c, socket);
    return;
  }
  debug_log("read_local: recv error usock=%u rem_id=0x%llx error=%d", c->usock.load(),
            llx(c->rem_id), platform::tcp_error());
  if (n != platform::kTcpError) return;
  // The local socket is broken: nothing more reaches the local program.
  c->lost = true;
  end_connection(c, socket);
}

}  // namespace zc::tunnel
