/*
 * Opens a rendezvous socket to a remote machine and publishes the outcome in that machine's
 * record. run_connector is the thread body: it calls connect_rendezvous, which binds one socket to
 * the local port and tries the candidates in a single transport call, then update_socket_nat
 * stores the result, then hello_loop greets the peer. The abort byte is shared with the table and
 * checked at each stage. Until update_socket_nat runs, the socket belongs to this thread and must
 * be closed here; afterwards the record owns it.
 */
#include "peers/connector.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "log/debug_log.h"
#include "platform/addrinfo.h"
#include "platform/net.h"
#include "platform/thread.h"
#include "transport/port_timer.h"

namespace zc::peers {

using transport::CPortTimer;
using transport::kInvalidSocket;

namespace {

constexpr const char* kRule = "==========================================\n";

// Owns getaddrinfo results and frees them on every return path. A copy would free the same results
// twice, so pass it by reference only.
struct AddrInfoList {
  std::vector<addrinfo*> items;
  ~AddrInfoList() {
    for (addrinfo* a : items) freeaddrinfo(a);
  }
};

// Candidate texts are numeric only: a name from the cloud must not start a
// resolver wait that the abort byte cannot end.
addrinfo* resolve(const char* host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  // A null host with AI_PASSIVE yields the wildcard address, which is what bind needs; a given
  // host must be numeric text, so no name lookup takes place.
  hints.ai_flags = host ? (AI_NUMERICHOST | AI_NUMERICSERV) : (AI_PASSIVE | AI_NUMERICSERV);
  addrinfo* out = nullptr;
  const std::string service = std::to_string(port);
  const int rc = getaddrinfo(host, service.c_str(), &hints, &out);
  if (rc != 0) {
    // Only the local lookup is logged here; for a candidate the caller writes its own line.
    if (!host) debug_log("connect_rendezvous: getaddrinfo(%s) error: %d\n", service.c_str(), rc);
    return nullptr;
  }
  return out;
}

bool set_flag(UDTSOCKET s, int opt, bool value) {
  return transport::udt_setsockopt(s, 0, opt, &value, sizeof value) == 0;
}

void address_text(const sockaddr_in& a, char (&out)[INET_ADDRSTRLEN]) {
  if (!inet_ntop(AF_INET, &a.sin_addr, out, sizeof out)) std::strcpy(out, "?");
}

// The ip field may fill all 16 bytes without a terminator.
std::string ip_text(const PeerAddress& a) { return std::string(a.ip, strnlen(a.ip, sizeof a.ip)); }

}  // namespace

UDTSOCKET connect_rendezvous(std::span<const PeerAddress> candidates, uint16_t local_port,
                             uint64_t machine_id, uint64_t own_machine_id,
                             const std::atomic<uint8_t>& abort, const SocketStateQuery& state) {
  AddrInfoList local;
  if (addrinfo* a = resolve(nullptr, local_port))
    local.items.push_back(a);
  else
    return kInvalidSocket;
  const addrinfo* self = local.items.front();

  const UDTSOCKET sock = transport::udt_create_socket(self->ai_family, self->ai_socktype, 0);
  if (sock == kInvalidSocket) {
    debug_log("connect_rendezvous: socket error- %s \n", transport::udt_last_error().message());
    return kInvalidSocket;
  }
  // The options go in before bind because UDT refuses to change the MSS or address reuse on a
  // socket that is already bound.
  const int mss = kRendezvousMss;
  set_flag(sock, transport::UDT_REUSEADDR, true);
  set_flag(sock, transport::UDT_RENDEZVOUS, true);
  transport::udt_setsockopt(sock, 0, transport::UDT_MSS, &mss, sizeof mss);
  set_flag(sock, transport::UDT_SNDSYN, false);
  if (transport::udt_bind(sock, self->ai_addr, static_cast<int>(self->ai_addrlen)) != 0) {
    debug_log("connect_rendezvous: bind error- %s \n", transport::udt_last_error().message());
    transport::udt_close(sock);
    return kInvalidSocket;
  }

  // Each distinct address once: a repeated entry only doubles the handshakes.
  AddrInfoList peers;
  std::vector<std::pair<std::string, int>> seen;
  for (const PeerAddress& c : candidates) {
    // Duplicates are judged by address text and port together, so the same address with two ports
    // gives two entries. An address that fails to resolve is remembered too, and its repeats are
    // skipped.
    std::pair<std::string, int> key{ip_text(c), c.port};
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    debug_log("connect_rendezvous: connect %s:%d \n", key.first.c_str(), key.second);
    addrinfo* a = resolve(key.first.c_str(), key.second);
    seen.push_back(std::move(key));
    if (!a) {
      // One unusable entry costs only itself.
      debug_log("getaddrinfo error\n");
      continue;
    }
    peers.items.push_back(a);
  }
  if (peers.items.empty()) {
    transport::udt_close(sock);
    debug_log("connect_rendezvous: all peers can't connect\n");
    return kInvalidSocket;
  }

  // These are borrowed pointers into peers, which must stay alive until the connect call has
  // returned.
  std::vector<const addrinfo*> list(peers.items.begin(), peers.items.end());
  // Each 64-bit id travels as two words, low half first: 0x0000000500000007 is passed as 7, then
  // 5. The call's own result is not used; the abort byte and the socket state below decide the
  // outcome.
  transport::udt_connect_rendezvous(
      sock, list.data(), static_cast<int>(list.size()), static_cast<uint32_t>(machine_id),
      static_cast<uint32_t>(machine_id >> 32), static_cast<uint32_t>(own_machine_id),
      static_cast<uint32_t>(own_machine_id >> 32), &abort);

  if (abort.load()) {
    transport::udt_close(sock);
    debug_log("connect_rendezvous: abort connect\n");
    return kInvalidSocket;
  }
  if (state(sock) == transport::CONNECTED) {
    sockaddr_in mine{}, theirs{};
    int len = sizeof mine;
    transport::udt_getsockname(sock, reinterpret_cast<sockaddr*>(&mine), &len);
    // The length is both input and output, so it is set again before the second call.
    len = sizeof theirs;
    transport::udt_getpeername(sock, reinterpret_cast<sockaddr*>(&theirs), &len);
    char mine_ip[INET_ADDRSTRLEN], their_ip[INET_ADDRSTRLEN];
    address_text(mine, mine_ip);
    address_text(theirs, their_ip);
    debug_log("connect_rendezvous: sock(0x%08x)(%s:%d) to peer(%s:%d) connected\n",
              static_cast<unsigned>(sock), mine_ip, ntohs(mine.sin_port), their_ip,
              ntohs(theirs.sin_port));
    return sock;
  }
  transport::udt_close(sock);
  debug_log("connect_rendezvous: all peers can't connect\n");
  return kInvalidSocket;
}

namespace {

// Publishes the outcome of one attempt, failed or not. kInvalidSocket becomes 0, the record's mark
// for no socket. kStateRendezvousDone says only that the attempt ended; connected tells whether it
// worked, and it must stay the last store because readers test it before they use the socket.
void update_socket_nat(RemoteMachineInfo& rec, UDTSOCKET sock, const SocketStateQuery& state) {
  rec.udt_socket.store(sock == kInvalidSocket ? 0 : sock);
  rec.last_recv_time.store(CPortTimer::now_us());
  rec.state.store(kStateRendezvousDone);
  const bool up = sock != kInvalidSocket && state(sock) == transport::CONNECTED;
  rec.connected.store(up);
  debug_log("update_socket_nat update machine<0x%llx>.\n",
            static_cast<unsigned long long>(rec.machine_id));
}

// Runs until abort_connect is set, the socket leaves the connected state or the session ends. It
// leaves the socket open on return, since the record owns it by now.
void hello_loop(RemoteMachineInfo& rec, UDTSOCKET sock, PeerContext& ctx,
                const SocketStateQuery& state) {
  // Zero makes the first hello go out at once. After that, a hello interval of 1,000,000 us with
  // 20 ms sleeps means about 50 wake-ups between two hellos.
  uint64_t next_hello = 0;
  while (!rec.abort_connect.load()) {
    if (state(sock) != transport::CONNECTED || !ctx.session_alive()) return;
    const uint64_t now = CPortTimer::now_us();
    if (now >= next_hello) {
      ctx.send_hello(sock);
      next_hello = now + kHelloIntervalUs;
    }
    platform::sleep_ms(kHelloPollMs);
  }
}

}  // namespace

// The record, context and state query are held by reference, so whoever starts this thread must
// join it before destroying any of them. With no candidates it returns at once and the record
// keeps its initial state.
void run_connector(RemoteMachineInfo& rec, PeerContext& ctx, const SocketStateQuery& state) {
  platform::set_thread_name("zc-connector");
  const std::vector<PeerAddress> candidates = rec.addresses;
  if (candidates.empty()) return;
  debug_log("%s", kRule);
  debug_log("connect_rendezvous: machine<0x%llx> ...\n",
            static_cast<unsigned long long>(rec.machine_id));
  const UDTSOCKET sock = connect_rendezvous(candidates, ctx.local_port(), rec.machine_id,
                                            rec.own_machine_id, rec.abort_connect, state);
  // A socket that connected just as the abort came is closed here: nothing
  // else would ever learn of it.
  if (rec.abort_connect.load()) {
    if (sock != kInvalidSocket) transport::udt_close(sock);
    return;
  }
  debug_log("%s", kRule);
  if (!ctx.session_alive()) {
    if (sock != kInvalidSocket) transport::udt_close(sock);
    return;
  }
  update_socket_nat(rec, sock, state);
  if (sock != kInvalidSocket) hello_loop(rec, sock, ctx, state);
}

}  // namespace zc::peers
