// The receive thread: the only reader of the cloud socket and of every
// connected direct socket of a remote machine.
#include <vector>

#include "cloud/cloud_client.h"
#include "log/debug_log.h"
#include "platform/addrinfo.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "protocol/msg_qrcode.h"
#include "protocol/msg_types.h"

namespace zc::cloud {

namespace {
constexpr uint32_t kCloudSilenceLimitMs = 300'000;
constexpr uint32_t kIdlePauseMs = 100;
// Shorter than the classic one second, so that finalisation never waits a
// whole select for the thread; a readable socket still returns at once.
constexpr long kSelectWaitUs = 200'000;
}  // namespace

bool CCloudClient::cloud_silent(uint32_t now) const {
  // The silence must exceed 300 s: a gap of exactly 300000 ms still counts as alive.
  return platform::ticks_since(now, m_last_cloud_rx.load()) > kCloudSilenceLimitMs;
}

// Stores the error before the status, so a thread that sees -1 finds the reason already in place.
// The -1 also ends the waits in request_qrcode and open_app.
void CCloudClient::lose_cloud(const char* line) {
  debug_log("%s", line);
  const UDTSOCKET s = m_cloud_socket.exchange(-1);
  if (s != -1) transport::udt_close(s);
  m_last_error.store(kErrCloudLost);
  m_status.store(-1);
}

int CCloudClient::workrecv() {
  platform::set_thread_name("zc-recv");
  std::vector<UDTSOCKET> direct;
  while (!m_quit.load()) {
    transport::UdtSocketSet set;
    const UDTSOCKET cloud = m_cloud_socket.load();
    if (cloud != -1) {
      if (transport::udt_get_state(cloud) != transport::CONNECTED) {
        if (logged_in()) lose_cloud("workrecv: m_cloud_socket maybe closed.\n");
      } else if (logged_in() && cloud_silent(platform::tick_count_ms())) {
        lose_cloud("workrecv: m_cloud_socket  out of time not recv data from cloud.\n");
      } else {
        set.insert(cloud);
      }
    }
    direct.clear();
    m_machines->collect_sockets(direct);
    set.insert(direct.begin(), direct.end());
    if (set.empty()) {
      platform::sleep_ms(kIdlePauseMs);
      continue;
    }
    timeval wait{0, kSelectWaitUs};
    if (transport::udt_select(0, &set, nullptr, nullptr, &wait) <= 0) continue;
    for (const UDTSOCKET s : set) {
      while (!m_quit.load()) {
        protocol::RecvResult r = m_framer.recv_packet(s);
        if (r.status == protocol::RecvStatus::kMessage) {
          dispatch(s, r.packet);
          continue;
        }
        if (r.status == protocol::RecvStatus::kCloseSocket) {
          // An unframeable stream: a cloud socket counts as lost on the next
          // turn, a direct socket as broken.
          debug_log("workrecv: socket(0x%x) stream cannot be framed, closing\n",
                    static_cast<unsigned>(s));
          if (s == m_cloud_socket.load() && logged_in()) {
            lose_cloud("workrecv: m_cloud_socket maybe closed.\n");
          } else {
            transport::udt_close(s);
          }
        }
        // A failed read ends this socket's turn only.
        break;
      }
    }
  }
  return 0;
}

// Who may send each message type. The cloud socket carries every type; a
// peer's direct socket only the peer-to-peer ones; the relay (the transfer
// server's client, which hands its messages to the tunnel itself) only the
// tunnel's and a peer's error answer, which it logs. A peer must never speak
// for the cloud: ids, machine lists, addresses, the store, the remembered
// user and the account password come only from the cloud socket.
namespace {
enum Source : uint8_t { kCloud = 1, kPeer = 2, kRelay = 4 };
struct SourceRule {
  uint16_t type;
  uint8_t sources;
};
constexpr SourceRule kSourceRules[] = {
    {protocol::CLD_MSG_HEARTBEAT_REQU, kCloud | kPeer},
    {protocol::CLD_MSG_HEARTBEAT_RESP, kCloud | kPeer},
    {protocol::CLD_MSG_SPEED_TEST_REQU, kCloud | kPeer},
    {protocol::CLD_MSG_SPEED_TEST_RESP, kCloud | kPeer},
    {protocol::CLD_MSG_RDP_CONN_REQU, kCloud | kPeer | kRelay},
    {protocol::CLD_MSG_RDP_CONN_RESP, kCloud | kPeer | kRelay},
    {protocol::CLD_MSG_RDP_DISCONN_REQU, kCloud | kPeer | kRelay},
    {protocol::CLD_MSG_RDP_DISCONN_RESP, kCloud | kPeer | kRelay},
    {protocol::CLD_MSG_RDP_DATA, kCloud | kPeer | kRelay},
    {protocol::CLD_MSG_RDP_DATA_ACK, kCloud | kPeer | kRelay},
    {protocol::CLD_MSG_ERROR_RESP, kCloud | kRelay},
};
uint8_t sources_of(uint16_t type) {
  for (const SourceRule& r : kSourceRules)
    if (r.type == type) return r.sources;
  return kCloud;
}
}  // namespace

void CCloudClient::dispatch(UDTSOCKET socket, protocol::Packet& m) {
  using namespace protocol;
  const bool from_cloud = socket == m_cloud_socket.load();
  if (!(sources_of(m.type()) & (from_cloud ? kCloud : kPeer))) {
    uint32_t suppressed = 0;
    if (m_source_refusals.due(platform::now_us(), &suppressed))
      debug_log(
          "dispatch: %s on socket(0x%x) dropped, only the cloud sends it (%u more not "
          "logged)\n",
          msg_name(m.type()), static_cast<unsigned>(socket), suppressed);
    return;
  }
  switch (m.type()) {
    case CLD_MSG_ERROR_RESP:
      if (from_cloud) on_error_resp(m);
      break;
    case CLD_MSG_CLOUD_RESP:
      if (from_cloud) on_cloud_resp(m);
      break;
    case CLD_MSG_LOGIN_RESP:
      if (!m_stop_login.load()) on_login_resp(m);
      break;
    case CLD_MSG_CHECK_SETTING_RESP:
      on_check_setting_resp(m);
      break;
    case CLD_MSG_UPLOAD_LOGO_RESP:
      on_upload_logo_resp(m);
      break;
    case CLD_MSG_DOWNLOAD_LOGO_RESP:
      on_download_logo_resp(m);
      break;
    case CLD_MSG_UPLOAD_USER_RESP:
      on_upload_user_resp(m);
      break;
    case CLD_MSG_CHECK_APPLIST_RESP:
      on_check_applist_resp(m);
      break;
    case CLD_MSG_UPLOAD_APP_RESP:
      on_upload_app_resp(m);
      break;
    case CLD_MSG_DOWNLOAD_APPLIST_RESP:
      on_download_applist_resp(m);
      break;
    case CLD_MSG_UPLOAD_APPICON_RESP:
      on_upload_appicon_resp(m);
      break;
    case CLD_MSG_DOWNLOAD_APPICON_RESP:
      on_download_appicon_resp(m);
      break;
    case CLD_MSG_POST_IPPORT_RESP:
      on_post_ipport_resp();
      break;
    case CLD_MSG_SERVER_ID_RESP:
      on_server_id_resp(m);
      break;
    case CLD_MSG_REMOTE_IPPORT_RESP:
      on_remote_ipport_resp(m);
      break;
    case CLD_MSG_CHECK_VERSION_RESP:
      on_check_version_resp(m);
      break;
    case CLD_MSG_DOWNLOAD_USER_RESP:
      on_download_user_resp(m);
      break;
    case CLD_MSG_HEARTBEAT_REQU: {
      const Packet answer = build_header_only(CLD_MSG_HEARTBEAT_RESP, ids());
      send_on(socket, answer);
      break;
    }
    case CLD_MSG_HEARTBEAT_RESP:
      // Only the machine's own direct socket may mark it synchronised: the
      // header's id is the peer's claim.
      if (!from_cloud) m_machines->syn_peer(m.header().machine_id, socket);
      break;
    case CLD_MSG_GET_QRCODE_RESP:
      if (m_qr.busy.load()) on_qrcode_resp(m);
      break;
    case CLD_MSG_VERIFY_QRCODE_RESP:
      if (const zc_verify_func cb = m_verify_callback.load()) {
        if (const auto r = parse_verify_qrcode_resp(m.bytes())) cb(r->result);
      }
      break;
    case CLD_MSG_QRCODE_ISVERIFIED_RESP:
      on_qrcode_isverified_resp(m);
      break;
    case CLD_MSG_LOGOFF_RESP:
      m_status.store(0);
      break;
    case CLD_MSG_SPEED_TEST_REQU:
      m.set_type(CLD_MSG_SPEED_TEST_RESP);
      send_on(socket, m);
      break;
    case CLD_MSG_SPEED_TEST_RESP:
      if (!from_cloud) m_machines->on_speed_response(socket, m.bytes(), platform::tick_count_ms());
      break;
    case CLD_MSG_TRANS_SERVER_RESP:
      if (from_cloud) on_trans_server_resp(m);
      break;
    case CLD_MSG_REALAPP_BY_APP_RESP:
      if (m_open_app.busy.load()) on_realapp_by_app_resp(m);
      break;
    default:
      // Transfer-server and path-measurement messages join with their own layers.
      dispatch_tunnel(socket, m);
      break;
  }
}

}  // namespace zc::cloud
