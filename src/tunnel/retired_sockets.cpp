#include "tunnel/retired_sockets.h"

namespace zc::tunnel {

void CRetiredSockets::retire(platform::TcpSocket s, uint64_t now_us, bool reset) {
  if (s == platform::kNoTcpSocket) return;
  // What the local program wrote and the tunnel never took is lost as well: a
  // clean end would tell it the other side had read everything.
  if (reset || platform::tcp_has_unread(s)) {
    if (!platform::tcp_reset(s)) return;  // closed: nothing left to hold
  } else {
    platform::tcp_shutdown_send(s);
  }
  while (m_held.size() >= kMaxHeld) {
    platform::tcp_close(m_held.front().socket);
    m_held.pop_front();
  }
  m_held.push_back({s, now_us + kHoldUs});
}

void CRetiredSockets::close_due(uint64_t now_us) {
  while (!m_held.empty() && m_held.front().close_at <= now_us) {
    platform::tcp_close(m_held.front().socket);
    m_held.pop_front();
  }
}

void CRetiredSockets::close_all() {
  for (const Held& h : m_held) platform::tcp_close(h.socket);
  m_held.clear();
}

}  // namespace zc::tunnel
