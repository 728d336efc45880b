#include "cloud/cloud_client.h"

#include "log/debug_log.h"
#include "platform/clock.h"
#include "protocol/msg_session.h"
#include "transport/port_timer.h"

namespace zc::cloud {

namespace {
std::atomic<PortDraw> g_port_draw{nullptr};

constexpr uint16_t kFirstChosenPort = 20000;
// With the base this gives ports 20000 to 59999 at most, which fit 16 bits.
constexpr uint16_t kChosenPortSpan = 40000;
}  // namespace

void CCloudClient::set_port_draw(PortDraw draw) { g_port_draw.store(draw); }

uint16_t CCloudClient::draw_local_port() {
  const PortDraw d = g_port_draw.load();
  const uint32_t r = d ? d() : static_cast<uint32_t>(m_random());
  return static_cast<uint16_t>(kFirstChosenPort + r % kChosenPortSpan);
}

bool CCloudClient::pick_another_port() {
  if (!m_port_chosen.load() || m_port_bound.load() || m_port_picks >= kMaxPortPicks) return false;
  const int pick = ++m_port_picks;
  const uint16_t busy = m_local_port.load();
  const uint16_t next = draw_local_port();
  debug_log("new_socket: port %d is busy, trying port %d (%d of %d)\n", busy, next, pick,
            kMaxPortPicks);
  m_local_port.store(next);
  return true;
}

CCloudClient::CCloudClient(std::string data_dir)
    // The session's own generator: the host's rand() sequence is left alone.
    : m_random(std::random_device{}() ^
               static_cast<uint32_t>(transport::CPortTimer::now_us() & 0xFFFFFFFFu)),
      m_machines(std::make_unique<peers::CRemoteMachineTable>(*this)),
      m_data_dir(std::move(data_dir)),
      m_user_config(std::make_unique<store::CUserConfig>()),
      m_store_worker(std::make_unique<store::StoreWorker>(*m_user_config)) {}

CCloudClient::~CCloudClient() {
  stop();
  stop_relay();
  m_tunnels.reset();
  const UDTSOCKET s = m_cloud_socket.exchange(-1);
  if (s != -1) transport::udt_close(s);
  m_user_config->reset();
  m_machines->erase_all();
  m_machines.reset();
  m_store_worker.reset();
  m_user_config.reset();
  m_change_event.reset();
}

void CCloudClient::start(uint16_t client_type, uint16_t local_port) {
  m_client_type = client_type;
  if (local_port != 0) {
    m_local_port = local_port;
  } else {
    m_port_chosen = true;
    m_local_port = draw_local_port();
  }
  m_tunnels = std::make_unique<tunnel::CRdpConnectionList>(m_tunnel_ctx, client_type);
  m_tunnel_ctx.attach(m_tunnels.get());
  m_relay.set_path_chooser(&m_relay_entries);
  m_relay.start_relay_service(&m_ts_dispatch);
  m_framer.set_relay(&m_relay);
  if (server_side()) {
    debug_log("CreateEventA = Global\\%s \n", kChangeEventName);
    m_change_event = std::make_unique<platform::NamedEvent>(kChangeEventName);
    if (!m_change_event->valid()) m_change_event.reset();
  }
  m_store_worker->start();
  try {
    m_watch_thread = std::thread([this] { watcher(); });
  } catch (...) {
    debug_log("watcher thread could not be started\n");
  }
  try {
    m_recv_thread = std::thread([this] { workrecv(); });
  } catch (...) {
    debug_log("receive thread could not be started\n");
  }
}

void CCloudClient::stop() {
  m_quit.store(1);
  m_abort_connect.store(1);
  cancel_server_attempt();
  if (m_watch_thread.joinable()) m_watch_thread.join();
  if (m_recv_thread.joinable()) m_recv_thread.join();
  // After the receive thread, which starts it; its deletion is bounded.
  stop_port_mapping();
  // After the threads that post to it; it never waits for another process.
  m_store_worker->stop();
}

void CCloudClient::stop_login() {
  m_stop_login.store(1);
  m_abort_connect.store(1);
  cancel_server_attempt();
}

void CCloudClient::on_received(int socket) {
  if (socket == m_cloud_socket.load())
    m_last_cloud_rx.store(platform::tick_count_ms());
  else
    m_machines->update_last_recv(socket);
}

void CCloudClient::send_hello(UDTSOCKET sock) {
  protocol::SystemInfo info{};
  {
    // Copied under the lock so that sending happens without holding it.
    std::lock_guard<std::mutex> hold(m_info_lock);
    info = m_system_info;
  }
  const protocol::Packet hello = protocol::build_heartbeat_requ(ids(), info);
  if (hello) send_on(sock, hello);
}

bool CCloudClient::send_on(UDTSOCKET socket, const protocol::Packet& message) {
  if (!message || socket < 0) return false;
  const protocol::SendResult r = m_framer.send_packet(socket, message);
  if (r.status == protocol::SendStatus::kCut) {
    // Half a message went out: nothing after it could be framed any more.
    debug_log("send_packet: socket(0x%x) stream cut, closing\n", static_cast<unsigned>(socket));
    transport::udt_close(socket);
  }
  // Being relayed counts as sent. Other failures return false, and only a cut stream closes the
  // socket.
  return r.status == protocol::SendStatus::kSent || r.status == protocol::SendStatus::kRelayed;
}

bool CCloudClient::send_cloud(const protocol::Packet& message) {
  return send_on(m_cloud_socket.load(), message);
}

}  // namespace zc::cloud
