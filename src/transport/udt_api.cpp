// The udt_* boundary: every error is caught here, kept for the calling thread
// and turned into -1.
#include <memory>
#include <new>

#include "transport/core.h"
#include "transport/room_signal.h"
#include "transport/socket_manager.h"
#include "transport/udt.h"

namespace zc::transport {
namespace {

// Runs f and passes its result through unchanged. Only an exception records an error here, so
// after a successful call the thread's previous error is still in place, and callers should look
// at it only after a -1.
template <typename F>
int guarded(F&& f) {
  try {
    return f();
  } catch (const CUDTException& e) {
    CSocketManager::set_thread_error(e);
  } catch (const std::bad_alloc&) {
    // The explicit 0 stops the exception from picking up the system's last error number, which
    // need not have anything to do with the failed allocation.
    CSocketManager::set_thread_error(CUDTException(UdtErrorCode::kNoBuffers, 0));
  } catch (...) {
    CSocketManager::set_thread_error(CUDTException(UdtErrorCode::kUnknown, 0));
  }
  return -1;
}

// Lets socket creation work without a prior udt_startup. The other calls use socket_manager()
// directly, as they need a socket that already exists.
CSocketManager& started_manager() {
  CSocketManager& m = socket_manager();
  if (!m.running()) m.startup();
  return m;
}

}  // namespace

int udt_startup() { return socket_manager().startup(); }

int udt_cleanup() { return socket_manager().cleanup(); }

UDTSOCKET udt_create_socket(int af, int type, int /*protocol*/) {
  return guarded([&] { return started_manager().create_socket(af, type); });
}

int udt_bind(UDTSOCKET u, const sockaddr* name, int namelen) {
  return guarded([&] { return socket_manager().bind(u, name, namelen); });
}

int udt_connect(UDTSOCKET u, const sockaddr* name, int namelen) {
  return guarded([&] { return socket_manager().connect(u, name, namelen); });
}

int udt_connect_abortable(UDTSOCKET u, const sockaddr* name, int namelen,
                          const std::atomic<uint8_t>* abort) {
  return guarded([&] { return socket_manager().connect(u, name, namelen, abort); });
}

int udt_rendezvous_start(UDTSOCKET u, const addrinfo* const* candidates, int count, uint32_t w0,
                         uint32_t w1, uint32_t w2, uint32_t w3) {
  return guarded(
      [&] { return socket_manager().rendezvous_start(u, candidates, count, w0, w1, w2, w3); });
}

int udt_rendezvous_step(UDTSOCKET u) {
  return guarded([&] { return socket_manager().rendezvous_step(u); });
}

int udt_rendezvous_probe(UDTSOCKET u, const sockaddr* to, int tolen) {
  return guarded([&] { return socket_manager().rendezvous_probe(u, to, tolen); });
}

int udt_connect_rendezvous(UDTSOCKET u, const addrinfo* const* candidates, int count, uint32_t w0,
                           uint32_t w1, uint32_t w2, uint32_t w3,
                           const std::atomic<uint8_t>* abort) {
  return guarded([&] {
    return socket_manager().connect_rendezvous(u, candidates, count, w0, w1, w2, w3, abort);
  });
}

int udt_close(UDTSOCKET u) {
  return guarded([&] { return socket_manager().close(u); });
}

int udt_getpeername(UDTSOCKET u, sockaddr* name, int* namelen) {
  return guarded([&] {
    // The manager reports failure by raising, so reaching the next line means success.
    socket_manager().getpeername(u, name, namelen);
    return 0;
  });
}

int udt_getsockname(UDTSOCKET u, sockaddr* name, int* namelen) {
  return guarded([&] {
    socket_manager().getsockname(u, name, namelen);
    return 0;
  });
}

int udt_setsockopt(UDTSOCKET u, int /*level*/, int opt, const void* optval, int optlen) {
  return guarded([&] {
    // The result of lookup() is used unchecked, here and in send and receive: an unknown socket
    // has to surface as an exception, which guarded() turns into -1. find(), used by the queries
    // below, returns null instead.
    socket_manager().lookup(u)->set_option(opt, optval, optlen);
    return 0;
  });
}

int udt_send(UDTSOCKET u, const char* buf, int len, int /*flags*/) {
  return guarded([&] { return socket_manager().lookup(u)->send(buf, len); });
}

int udt_recv(UDTSOCKET u, char* buf, int len, int /*flags*/) {
  return guarded([&] { return socket_manager().lookup(u)->recv(buf, len); });
}

int udt_readable_bytes(UDTSOCKET u) {
  // The shared pointer keeps the connection object alive until this function returns, even if
  // another thread closes the socket meanwhile.
  std::shared_ptr<CUDT> c = socket_manager().find(u);
  if (!c || !c->m_connected) return -1;
  return c->readable_bytes();
}

// Only the read set and the timeout take part. The write and except sets are neither examined nor
// changed, so a caller must not take their contents as a result.
int udt_select(int /*nfds*/, UdtSocketSet* readfds, UdtSocketSet* /*writefds*/,
               UdtSocketSet* /*exceptfds*/, const timeval* timeout) {
  return guarded([&] { return socket_manager().select(readfds, timeout); });
}

SocketState udt_get_state(UDTSOCKET u) { return socket_manager().get_state(u); }

// Refers to the calling thread's own error object, so a later failing call on this thread changes
// what the reference shows. Copy it to keep it.
CUDTException& udt_last_error() { return CSocketManager::thread_error(); }

int64_t udt_unacked_bytes(UDTSOCKET u) {
  std::shared_ptr<CUDT> c = socket_manager().find(u);
  if (!c || !c->m_connected) return -1;
  return c->unacked_bytes();
}

int64_t udt_send_space(UDTSOCKET u) {
  const std::shared_ptr<CUDT> c = socket_manager().find(u);
  if (!c || !c->m_connected) return -1;
  // Widened before multiplying so that a large buffer cannot overflow an int. With 100 blocks of
  // 1000 bytes and 30000 bytes unacknowledged, 70000 are free; the result never drops below 0.
  const int64_t total = int64_t(c->m_send_buffer_packets) * c->m_payload_size;
  const int64_t used = c->unacked_bytes();
  return used >= total ? 0 : total - used;
}

int64_t udt_send_backlog(UDTSOCKET u) {
  const std::shared_ptr<CUDT> c = socket_manager().find(u);
  if (!c || !c->m_connected) return -1;
  return c->backlog_bytes();
}

int udt_subscribe_room(UdtRoomHook hook, void* arg) { return room_signal().subscribe(hook, arg); }

void udt_unsubscribe_room(int token) { room_signal().unsubscribe(token); }

int64_t udt_want_send_room(UDTSOCKET u) {
  const std::shared_ptr<CUDT> c = socket_manager().find(u);
  if (!c || !c->m_connected) return -1;
  c->m_room_wanted.store(true, std::memory_order_release);
  return udt_send_space(u);
}

StreamEnd udt_stream_end(UDTSOCKET u) { return socket_manager().stream_end(u); }

bool udt_rate_reports(UDTSOCKET u, UdtRateReports* out) {
  // A null out yields false before the socket is looked up.
  return out != nullptr && socket_manager().rate_reports(u, out);
}

}  // namespace zc::transport
