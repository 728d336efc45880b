#include <algorithm>
#include <array>

#include "log/debug_log.h"
#include "platform/thread.h"
#include "tunnel/connection_list.h"

namespace zc::tunnel {

using Lock = std::lock_guard<std::recursive_mutex>;

namespace {
unsigned long long llx(uint64_t v) { return static_cast<unsigned long long>(v); }
platform::TcpSocket fd_of(const RdpConnection& c) {
  return static_cast<platform::TcpSocket>(c.socket_lcl);
}
}  // namespace

void CRdpConnectionList::listen_loop() {
  platform::set_thread_name("zc-rdp-listen");
  while (!stopping()) listen_pass(kListenWaitMs);
}

// Whether the tunnel can take a whole read now: its sending window and the
// transport must both have room for 11 messages. A connection without a
// socket counts as readable, so read_local removes it.
bool CRdpConnectionList::can_read(RdpConnection& c, int socket, bool* window_full) {
  *window_full = false;
  if (socket < 0) return true;
  if (c.send_window.free_slots() < kReadMessages) {
    *window_full = true;
    return false;
  }
  return m_ctx.send_room(socket) >= kReadRoom;
}

void CRdpConnectionList::listen_pass(int max_wait_ms) {
  std::vector<platform::PollEntry> entries;
  entries.push_back({m_waker.handle(), true, false});
  size_t listeners = 0;
  {
    std::lock_guard<std::mutex> g(m_listeners_lock);
    for (const RdpListener& l : m_listeners) entries.push_back({l.socket, true, false});
    listeners = m_listeners.size();
  }
  std::vector<ConnPtr> watched;
  int wait = max_wait_ms;
  {
    Lock g(m_connections_lock);
    for (const ConnPtr& c : m_connections) {
      if (!c->established()) continue;
      bool readable = false;
      // An ending tunnel read its local stream's end already.
      if (c->ending == RdpConnection::Ending::kNone) {
        bool window_full = false;
        readable = can_read(*c, transport_for(*c), &window_full);
        if (window_full && !c->paused) debug_log("**********send_window is full********");
        c->paused = window_full;
        // The transport frees room without telling anyone: look again soon.
        if (!readable && !window_full) wait = std::min(wait, kRoomRetryMs);
      }
      const bool writable = c->recv_window.has_output();
      if (!readable && !writable) continue;
      entries.push_back({fd_of(*c), readable, writable});
      watched.push_back(c);
    }
  }

  const int r = platform::tcp_poll(entries, wait);
  if (r < 0) {
    debug_log("select error no=%d\n", platform::tcp_error());
    platform::sleep_ms(kPumpIntervalMs);
    return;
  }
  if (r == 0) return;
  if (entries[0].readable) m_waker.drain();
  accept_ready({entries.begin() + 1, entries.begin() + 1 + static_cast<long>(listeners)});

  Lock g(m_connections_lock);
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
    if (w != CRecvWindowQueue::Write::kBlocked) remove_locked(c);
    return;
  }
  // Messages that moved up into the output queue are acknowledged now.
  const int socket = transport_for(*c);
  if (socket >= 0) c->recv_window.send_ack(m_ctx, socket, c->socket_rem, c->rem_id, false);
}

void CRdpConnectionList::end_connection(const ConnPtr& c, int socket) {
  c->recv_window.send_ack(m_ctx, socket, c->socket_rem, c->rem_id, true);
  if (c->removed) return;
  send_disconnect(socket, c->rem_id, c->socket_rem, c->socket_lcl);
  if (c->removed) return;
  start_drain(c);
}

// The disconnect request waits until the peer acknowledged everything sent:
// it ends the tunnel there, and what was still on its way would be dropped.
void CRdpConnectionList::local_end(const ConnPtr& c, int socket) {
  if (!c->send_window.held()) {
    end_connection(c, socket);
    return;
  }
  c->recv_window.send_ack(m_ctx, socket, c->socket_rem, c->rem_id, true);
  if (c->removed) return;
  c->ending = RdpConnection::Ending::kFinishing;
  c->ending_since = m_ctx.now_us();
  debug_log("tunnel socket_lcl=%u: local end, %u messages wait for their acknowledgement\n",
            c->socket_lcl, c->send_window.end() - c->send_window.first());
}

void CRdpConnectionList::read_local(const ConnPtr& c) {
  const int socket = transport_for(*c);
  if (socket < 0) {
    remove_locked(c);
    return;
  }
  bool window_full = false;
  if (!can_read(*c, socket, &window_full)) return;

  std::array<uint8_t, kReadMax> buf;
  const long n = platform::tcp_read(fd_of(*c), buf.data(), buf.size());
  if (n > 0) {
    c->send_window.send_data(m_ctx, socket, c->rem_id, c->socket_rem, buf.data(),
                             static_cast<size_t>(n));
    if (!c->removed) c->recv_window.send_ack(m_ctx, socket, c->socket_rem, c->rem_id, false);
    return;
  }
  if (n == 0) {
    debug_log("tcp connection is closed.\n");
    local_end(c, socket);
    return;
  }
  debug_log("read_local: recv error usock=%u rem_id=0x%llx error=%d", c->usock, llx(c->rem_id),
            platform::tcp_error());
  if (n != platform::kTcpError) return;
  // The local socket is broken: nothing more reaches the local program.
  c->lost = true;
  end_connection(c, socket);
}

}  // namespace zc::tunnel
