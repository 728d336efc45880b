#include <algorithm>

#include "log/debug_log.h"
#include "tunnel/connection_list.h"

namespace zc::tunnel {

using Lock = std::lock_guard<std::mutex>;

namespace {
unsigned long long llx(uint64_t v) { return static_cast<unsigned long long>(v); }
}  // namespace

CRdpConnectionList::CRdpConnectionList(TunnelContext& ctx, uint16_t client_type)
    : CRdpConnectionList(ctx, client_type, Options{}) {}

CRdpConnectionList::CRdpConnectionList(TunnelContext& ctx, uint16_t client_type, Options options)
    : m_ctx(ctx), m_client_type(client_type) {
  m_room_token = m_ctx.subscribe_room(&CRdpConnectionList::room_freed, this);
  if (options.start_threads) m_io_thread = std::thread([this] { io_loop(); });
}

CRdpConnectionList::~CRdpConnectionList() {
  if (m_room_token >= 0) m_ctx.unsubscribe_room(m_room_token);
  m_stop.store(true, std::memory_order_release);
  m_waker.wake();
  if (m_io_thread.joinable()) m_io_thread.join();
  close_all_listeners();
  remove_all();
  finish_removed();
}

void CRdpConnectionList::logoff() {
  close_all_listeners();
  remove_all();
}

size_t CRdpConnectionList::size() {
  Lock g(m_connections_lock);
  return m_connections.size();
}

// Callers loop over this copy when the body may erase from m_connections, which would invalidate
// iterators into the table itself.
std::vector<CRdpConnectionList::ConnPtr> CRdpConnectionList::snapshot() {
  Lock g(m_connections_lock);
  return m_connections;
}

// Takes no lock itself: the caller must hold m_connections_lock. The match is on the local socket
// alone, so a caller that cares which machine is speaking has to check rem_id afterwards.
CRdpConnectionList::ConnPtr CRdpConnectionList::find_by_local(uint32_t socket_lcl) {
  for (const ConnPtr& c : m_connections) {
    if (c->socket_lcl == socket_lcl) return c;
  }
  return nullptr;
}

void CRdpConnectionList::add_connection(uint64_t rem_id, uint32_t socket_lcl, uint32_t socket_rem,
                                        uint32_t usock) {
  Lock g(m_connections_lock);
  add_connection_locked(rem_id, socket_lcl, socket_rem, usock);
}

void CRdpConnectionList::add_connection_locked(uint64_t rem_id, uint32_t socket_lcl,
                                               uint32_t socket_rem, uint32_t usock) {
  for (const ConnPtr& c : m_connections) {
    if (c->rem_id == rem_id && c->socket_lcl == socket_lcl) {
      debug_log("[New Rdp Connection] socket is existed");
      return;
    }
  }
  m_connections.push_back(
      std::make_shared<RdpConnection>(rem_id, socket_lcl, socket_rem, usock, m_ctx.now_us()));
  debug_log("[New Rdp Connection] 0x%llx \n", llx(rem_id));
  wake_listener();
}

// The result is wider than a socket number so that -1 cannot be confused with one: 0xFFFFFFFF
// comes back as 4294967295.
int64_t CRdpConnectionList::find_local_socket(uint64_t rem_id, uint32_t socket_rem) {
  Lock g(m_connections_lock);
  for (const ConnPtr& c : m_connections) {
    if (c->rem_id == rem_id && c->socket_rem == socket_rem) return c->socket_lcl;
  }
  return -1;
}

int64_t CRdpConnectionList::tunnel_for_request(uint64_t rem_id, uint32_t socket_rem) {
  Lock g(m_connections_lock);
  for (const ConnPtr& c : m_connections) {
    if (c->rem_id != rem_id || c->socket_rem != socket_rem) continue;
    const uint64_t now = m_ctx.now_us();
    if (now - c->created_us < kRepeatedRequestUs) return c->socket_lcl;
    debug_log(
        "tunnel socket_lcl=%u: machine(0x%llx) asks for its tunnel %u anew, the old one ends\n",
        c->socket_lcl, llx(rem_id), socket_rem);
    c->lost = true;
    remove_locked(c, true);
    return -1;
  }
  return -1;
}

bool CRdpConnectionList::complete_connection(uint64_t rem_id, uint32_t socket_lcl,
                                             uint32_t socket_rem) {
  Lock g(m_connections_lock);
  for (const ConnPtr& c : m_connections) {
    if (c->rem_id != rem_id || c->socket_lcl != socket_lcl) continue;
    // The answer to a repeated request, or a late one: the tunnel stays as made.
    if (c->established()) return true;
    if (socket_rem != 0) {
      c->socket_rem.store(socket_rem, std::memory_order_release);
      c->last_active = m_ctx.now_us();
      c->active = 1;
      wake_listener();  // now established: its socket joins the poll set
    } else {
      debug_log("server can't connect rdp server, so remove it.");
      remove_locked(c);
    }
    return true;
  }
  return false;
}

// Changes only the stored socket, for every tunnel of the machine; a value of 0 makes
// transport_for fall back to the cloud socket. Nothing is sent again here, that is
// on_path_changed's part.
void CRdpConnectionList::assign_usock(uint64_t rem_id, uint32_t usock) {
  Lock g(m_connections_lock);
  for (const ConnPtr& c : m_connections) {
    if (c->rem_id == rem_id) c->usock = usock;
  }
}

// A direct socket wins whenever there is one; otherwise the cloud socket serves, but only while
// the status is above 5.
int CRdpConnectionList::transport_for(const RdpConnection& c) {
  if (c.usock != 0) return static_cast<int>(c.usock);
  if (m_ctx.status() > 5) return m_ctx.cloud_socket();
  return -1;
}

// Every tunnel of the machine re-sends, not only the first: their data lost
// on the old path would otherwise wait for the idle limit.
// Only marked here: the I/O thread sends them, as the transport has room.
void CRdpConnectionList::on_path_changed(uint64_t rem_id) {
  Lock g(m_connections_lock);
  const std::vector<ConnPtr> all = m_connections;
  for (const ConnPtr& c : all) {
    if (c->removed || c->rem_id != rem_id || c->ending == RdpConnection::Ending::kDraining)
      continue;
    const int socket = transport_for(*c);
    if (socket < 0) {
      remove_locked(c, true);  // nothing carries the tunnel any more: a cut stream
      continue;
    }
    debug_log("on_path_changed: rem_id=0x%llx socket_lcl=%u re-sends %u messages\n", llx(rem_id),
              c->socket_lcl, c->send_window.end() - c->send_window.first());
    c->send_window.start_resend(socket);
  }
  wake_listener();
}

void CRdpConnectionList::remove_locked(const ConnPtr& c, bool reset) {
  if (c->removed) return;
  debug_log("remove connection id=0x%llx socket_rem=%u socket_lcl=%u\n", llx(c->rem_id),
            c->socket_rem.load(), c->socket_lcl);
  c->removed = true;
  // Whatever the tunnel still holds dies with it; the local program must not
  // read a clean end after a stream cut short.
  reset = reset || c->lost || c->send_window.held() || c->recv_window.has_output() ||
          c->recv_window.held();
  if (c->socket_lcl != 0) {
    if (reset) debug_log("tunnel socket_lcl=%u ends with a reset\n", c->socket_lcl);
    c->reset_on_close = reset;
    m_finishing.push_back(c);
    wake_listener();
  }
  m_connections.erase(std::find(m_connections.begin(), m_connections.end(), c));
}

void CRdpConnectionList::remove(const ConnPtr& c, bool reset) {
  Lock g(m_connections_lock);
  remove_locked(c, reset);
}

// On the I/O thread, the one owner of local sockets: a removed tunnel's
// local socket is retired, with a reset if it ended holding data (what it
// still had to write went out while it drained).
void CRdpConnectionList::finish_removed() {
  std::vector<ConnPtr> done;
  {
    Lock g(m_connections_lock);
    done.swap(m_finishing);
  }
  for (const ConnPtr& c : done) {
    m_retired.retire(static_cast<platform::TcpSocket>(c->socket_lcl), m_ctx.now_us(),
                     c->reset_on_close);
  }
}

void CRdpConnectionList::start_drain(const ConnPtr& c) {
  if (c->removed || c->ending == RdpConnection::Ending::kDraining) return;
  // What it sent and the peer has not acknowledged will never arrive.
  if (c->send_window.held()) c->lost = true;
  c->ending = RdpConnection::Ending::kDraining;
  c->ending_since = m_ctx.now_us();
  if (!c->recv_window.has_output()) {
    remove_locked(c);
    return;
  }
  debug_log("tunnel socket_lcl=%u ended: %zu messages still go to the local socket\n",
            c->socket_lcl, c->recv_window.output_messages());
  wake_listener();  // the I/O thread writes; the caller's thread never waits for it
}

void CRdpConnectionList::end_locked(const ConnPtr& c, End how) {
  if (how == End::kByPeer) {
    start_drain(c);
  } else {
    remove_locked(c);
  }
}

void CRdpConnectionList::remove_pair(uint64_t rem_id, uint32_t socket_lcl, uint32_t socket_rem,
                                     End how) {
  Lock g(m_connections_lock);
  const int size = static_cast<int>(m_connections.size());
  debug_log("will remove error connection id=0x%llx socket_lcl=%u socket_rem=%u size=%d\n",
            llx(rem_id), socket_lcl, socket_rem, size);
  for (const ConnPtr& c : m_connections) {
    debug_log("find connection id=0x%llx socket_rem=%u socket_lcl=%u size=%d\n", llx(c->rem_id),
              c->socket_rem.load(), c->socket_lcl, size);
    if (c->rem_id == rem_id && c->socket_lcl == socket_lcl && c->socket_rem == socket_rem) {
      end_locked(ConnPtr(c), how);
      return;
    }
  }
}

void CRdpConnectionList::remove_by_remote(uint64_t rem_id, uint32_t socket_rem, End how) {
  Lock g(m_connections_lock);
  debug_log("will remove error connection id=0x%llx socket_rem=%u size=%d\n", llx(rem_id),
            socket_rem, static_cast<int>(m_connections.size()));
  for (const ConnPtr& c : m_connections) {
    debug_log("find error connection id=0x%llx socket=%u\n", llx(c->rem_id), c->socket_lcl);
    if (c->rem_id == rem_id && c->socket_rem == socket_rem) {
      debug_log("remove error connection id=0x%llx socket_rem=%u\n", llx(rem_id), socket_rem);
      end_locked(ConnPtr(c), how);
      return;
    }
  }
}

void CRdpConnectionList::remove_machine(uint64_t rem_id, End how) {
  Lock g(m_connections_lock);
  debug_log("will remove connection id=0x%llx size=%d\n", llx(rem_id),
            static_cast<int>(m_connections.size()));
  const std::vector<ConnPtr> all = m_connections;
  for (const ConnPtr& c : all) {
    debug_log("find connection id=0x%llx\n", llx(c->rem_id));
    if (c->rem_id == rem_id) {
      debug_log("remove connection id=0x%llx\n", llx(rem_id));
      end_locked(c, how);
    }
  }
}

void CRdpConnectionList::remove_all() {
  Lock g(m_connections_lock);
  const std::vector<ConnPtr> all = m_connections;
  for (const ConnPtr& c : all) remove_locked(c);
}

}  // namespace zc::tunnel
