// The session's side of the router's port mapping: when to ask for it, and
// the mapped address appended to the address list the host posts.
#include <cstring>

#include "cloud/cloud_client.h"
#include "log/debug_log.h"
#include "platform/net.h"
#include "protocol/msg_machines.h"

namespace zc::cloud {

namespace {
std::mutex g_clients_lock;
portmap::ClientFactory g_clients;  // the test seam; empty: the build's own
}  // namespace

void CCloudClient::set_gateway_clients(portmap::ClientFactory clients) {
  std::lock_guard<std::mutex> lock(g_clients_lock);
  g_clients = std::move(clients);
}

bool CCloudClient::cloud_on_loopback() const {
  sockaddr_in peer{};
  int len = sizeof peer;
  if (transport::udt_getpeername(m_cloud_socket.load(), reinterpret_cast<sockaddr*>(&peer), &len) !=
      0)
    return false;
  return (ntohl(peer.sin_addr.s_addr) >> 24) == 127;
}

void CCloudClient::start_port_mapping() {
  {
    std::lock_guard<std::mutex> lock(m_post_lock);
    m_host_posted = false;  // the host posts again after each login
  }
  const uint16_t port = m_local_port.load();
  portmap::ClientFactory clients;
  {
    std::lock_guard<std::mutex> lock(g_clients_lock);
    clients = g_clients;
  }
  // A cloud on this host has no router between: nothing to map, and no
  // gateway of the machine's network is bothered by a test.
  if (!clients) {
    if (cloud_on_loopback()) return;
    clients = portmap::system_gateway_clients;
  }
  std::unique_ptr<portmap::PortMapper> old;
  {
    std::lock_guard<std::mutex> lock(m_map_lock);
    if (m_quit.load()) return;
    if (m_port_mapper && m_port_mapper->port() == port) return;
    old = std::move(m_port_mapper);
    m_port_mapper = std::make_unique<portmap::PortMapper>(
        port, std::move(clients),
        [this](const std::optional<portmap::MappedEntry>& e) { on_mapped_entry(e); });
  }
  // A mapping of another port (an earlier session's) goes.
  old.reset();
}

void CCloudClient::stop_port_mapping() {
  std::unique_ptr<portmap::PortMapper> mapper;
  {
    std::lock_guard<std::mutex> lock(m_map_lock);
    mapper = std::move(m_port_mapper);
  }
  mapper.reset();  // joins; the mapping is deleted
  std::lock_guard<std::mutex> lock(m_post_lock);
  m_mapped.reset();
  m_host_posted = false;
}

void CCloudClient::on_mapped_entry(const std::optional<portmap::MappedEntry>& entry) {
  {
    std::lock_guard<std::mutex> lock(m_post_lock);
    m_mapped = entry;
    // Before the host's first post the entry waits for it.
    if (!m_host_posted) return;
  }
  if (!logged_in()) return;
  send_address_list(entry ? "the router's mapping changed" : "the router's mapping is gone");
}

void CCloudClient::send_address_list(const char* why) {
  const uint16_t port = m_local_port.load();
  std::vector<protocol::AddressEntry> entries;
  {
    std::lock_guard<std::mutex> lock(m_post_lock);
    for (const auto& a : m_host_addresses)
      entries.push_back({std::string(a.data(), strnlen(a.data(), a.size())), port});
    // After the host's own entries, once: a host that posts the mapped
    // address itself gets it once.
    if (m_mapped) {
      const protocol::AddressEntry mapped{m_mapped->ip, m_mapped->port};
      bool listed = false;
      for (const auto& e : entries) listed = listed || (e.ip == mapped.ip && e.port == mapped.port);
      if (!listed) entries.push_back(mapped);
    }
    for (size_t i = 0; i < entries.size(); ++i)
      debug_log("post_my_ip_list %d %.16s:%d\n", static_cast<int>(i + 1), entries[i].ip.c_str(),
                entries[i].port);
    if (why) debug_log("post_my_ip_list: %s, posted again\n", why);
    // Under the lock: two posts go out in the order their lists were made.
    send_cloud(protocol::build_post_ipport_requ(ids(), m_client_type, entries));
  }
}

}  // namespace zc::cloud
