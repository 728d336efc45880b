// The cloud socket: made on the library's one local port, connected to the
// dispatcher or a cloud server, closed on loss.
#include <cstring>
#include <string>

#include "cloud/cloud_client.h"
#include "log/debug_log.h"
#include "platform/addrinfo.h"

namespace zc::cloud {

namespace {

// Frees the getaddrinfo list at scope exit, so each return of the callers releases it. It is
// passed by reference because a copy would free the same list twice.
struct AddrInfo {
  addrinfo* list = nullptr;
  ~AddrInfo() {
    if (list) freeaddrinfo(list);
  }
};

// Numeric hosts never reach a name service; only the default dispatcher name
// does. `error` is the resolver's code (0 when it found nothing usable).
bool resolve(const char* host, uint16_t port, AddrInfo& out, int* error = nullptr) {
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  const std::string service = std::to_string(port);
  const int rc = getaddrinfo(host, service.c_str(), &hints, &out.list);
  if (error) *error = rc;
  return rc == 0 && out.list;
}

}  // namespace

UDTSOCKET CCloudClient::new_socket(bool* port_busy) {
  for (;;) {
    bool busy = false;
    const UDTSOCKET s = bind_socket(busy);
    if (s != -1) {
      m_port_bound.store(true);
      return s;
    }
    // A drawn port that another program holds is replaced, but only while no
    // socket of the session uses it: the port stays the same for the whole session.
    if (!busy || !pick_another_port()) {
      if (port_busy) *port_busy = busy;
      return -1;
    }
  }
}

UDTSOCKET CCloudClient::bind_socket(bool& busy) {
  AddrInfo local;
  if (!resolve(nullptr, m_local_port.load(), local)) {
    debug_log("new_socket: illegal port number or port is busy.\n");
    return -1;
  }
  const UDTSOCKET s =
      transport::udt_create_socket(local.list->ai_family, local.list->ai_socktype, 0);
  if (s == -1) return -1;
  const bool reuse = true;
  const bool sync_send = false;
  const int mss = 1000;
  transport::udt_setsockopt(s, 0, transport::UDT_REUSEADDR, &reuse, sizeof reuse);
  transport::udt_setsockopt(s, 0, transport::UDT_SNDSYN, &sync_send, sizeof sync_send);
  transport::udt_setsockopt(s, 0, transport::UDT_MSS, &mss, sizeof mss);
  if (transport::udt_bind(s, local.list->ai_addr, static_cast<int>(local.list->ai_addrlen)) != 0) {
    transport::CUDTException& e = transport::udt_last_error();
    debug_log("new_socket: bind error:%d-%s ", e.code(), e.message());
    busy = true;
    transport::udt_close(s);
    return -1;
  }
  return s;
}

int CCloudClient::connect_cloud(UDTSOCKET socket, const std::string& host, uint16_t port,
                                const std::atomic<uint8_t>* abort) {
  AddrInfo peer;
  int rc = 0;
  if (!resolve(host.c_str(), port, peer, &rc)) {
    debug_log("connect_cloud: illegal port number or port is busy.\n");
    // The line above is what operators know; the resolver says what really failed.
    debug_log("connect_cloud: %s:%d cannot be resolved: %s\n", host.c_str(), port,
              rc != 0 ? gai_strerror(rc) : "no IPv4 address");
    return -1;
  }
  debug_log("connect %s:%d ...", host.c_str(), port);
  const int r = transport::udt_connect_abortable(socket, peer.list->ai_addr,
                                                 static_cast<int>(peer.list->ai_addrlen),
                                                 abort ? abort : &m_abort_connect);
  if (transport::udt_get_state(socket) == transport::CONNECTED) {
    debug_log("connect %s:%d ...success\n", host.c_str(), port);
    if (m_local_port.load() == 0) {
      sockaddr_in own{};
      int len = sizeof own;
      if (transport::udt_getsockname(socket, reinterpret_cast<sockaddr*>(&own), &len) == 0) {
        m_local_port = ntohs(own.sin_port);
        debug_log("local port = %d\n", m_local_port.load());
      }
    }
  } else {
    transport::CUDTException& e = transport::udt_last_error();
    debug_log("connect %s:%d ...fail\n", host.c_str(), port);
    debug_log("connect_cloud:%d-%s\n", e.code(), e.message());
  }
  return r;
}

void CCloudClient::close_cloud() {
  end_login_round();
  const UDTSOCKET s = m_cloud_socket.exchange(-1);
  if (s != -1) transport::udt_close(s);
  m_status.store(-1);
}

}  // namespace zc::cloud
