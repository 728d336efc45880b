// The transport's public calls: sockets on shared local ports, the regular and
// the paired multi-address rendezvous connect, stream send and receive, select,
// and the calling thread's last error. Every call except udt_startup,
// udt_cleanup, udt_get_state, udt_last_error and udt_readable_bytes returns -1
// on failure and records the error for the calling thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <set>

#include "platform/net.h"
#include "transport/udt_exception.h"

struct addrinfo;
struct timeval;

namespace zc::transport {

using UDTSOCKET = int32_t;
inline constexpr UDTSOCKET kInvalidSocket = -1;

enum SocketState : int {
  UNBOUND = 1,
  BOUND = 2,
  LISTENING = 3,
  CONNECTING = 4,
  CONNECTED = 5,
  BROKEN = 6,
  CLOSING = 7,
  CLOSED = 8,
  NO_SUCH_SOCKET = 9,
};

// Option numbers of udt_setsockopt. The MSS is passed as an int, the flags as
// a one-byte bool, the buffer sizes and timeouts as int, the bandwidth as int64.
enum UdtOption : int {
  UDT_MSS = 0,
  UDT_SNDSYN = 1,
  UDT_RCVSYN = 2,
  UDT_CC = 3,
  UDT_FC = 4,
  UDT_SNDBUF = 5,
  UDT_RCVBUF = 6,
  UDT_LINGER = 7,
  UDP_SNDBUF = 8,
  UDP_RCVBUF = 9,
  UDT_RENDEZVOUS = 12,
  UDT_SNDTIMEO = 13,
  UDT_RCVTIMEO = 14,
  UDT_REUSEADDR = 15,
  UDT_MAXBW = 16,
};

using UdtSocketSet = std::set<UDTSOCKET>;

int udt_startup();
int udt_cleanup();
UDTSOCKET udt_create_socket(int af, int type, int protocol);
int udt_bind(UDTSOCKET u, const sockaddr* name, int namelen);
int udt_connect(UDTSOCKET u, const sockaddr* name, int namelen);
// udt_connect that also gives up (-1, as at the deadline) within one request
// interval (250 ms) of `abort` becoming non-zero.
int udt_connect_abortable(UDTSOCKET u, const sockaddr* name, int namelen,
                          const std::atomic<uint8_t>* abort);
// Paired rendezvous against `count` candidates (the first socket address of
// each lookup result is used). Returns 0 also when `abort` became non-zero;
// the socket then stays connecting and the caller closes it.
int udt_connect_rendezvous(UDTSOCKET u, const addrinfo* const* candidates, int count, uint32_t w0,
                           uint32_t w1, uint32_t w2, uint32_t w3,
                           const std::atomic<uint8_t>* abort);
// The same attempt driven by the caller instead of a waiting thread: the
// start sends the first round and returns (0, or -1 with the error set);
// each step sends the next round when it is due and returns 0 while the
// attempt runs, 1 once connected, -1 when it failed or its 30 s deadline
// passed (the caller closes the socket; closing it also ends an attempt).
int udt_rendezvous_start(UDTSOCKET u, const addrinfo* const* candidates, int count, uint32_t w0,
                         uint32_t w1, uint32_t w2, uint32_t w3);
int udt_rendezvous_step(UDTSOCKET u);
// One more handshake of a stepped attempt, to an address that is not among
// its candidates: 0 sent, 1 the attempt no longer waits for a peer (connected
// or past its candidates), -1 with the error set when u is no such attempt.
// A peer that answers from there is adopted like any answering source.
int udt_rendezvous_probe(UDTSOCKET u, const sockaddr* to, int tolen);
int udt_close(UDTSOCKET u);
int udt_getpeername(UDTSOCKET u, sockaddr* name, int* namelen);
int udt_getsockname(UDTSOCKET u, sockaddr* name, int* namelen);
int udt_setsockopt(UDTSOCKET u, int level, int opt, const void* optval, int optlen);
int udt_send(UDTSOCKET u, const char* buf, int len, int flags);
int udt_recv(UDTSOCKET u, char* buf, int len, int flags);
// Acknowledged bytes not yet read; -1 (no error recorded) when the socket is
// unknown, closed or not connected yet.
int udt_readable_bytes(UDTSOCKET u);
int udt_select(int nfds, UdtSocketSet* readfds, UdtSocketSet* writefds, UdtSocketSet* exceptfds,
               const timeval* timeout);
SocketState udt_get_state(UDTSOCKET u);
CUDTException& udt_last_error();

// For tools only (not part of the call table): bytes handed to send that the
// peer has not acknowledged yet, or -1 for an unknown or unconnected socket.
int64_t udt_unacked_bytes(UDTSOCKET u);

// Bytes the socket's send buffer takes now without waiting (whole blocks), or
// -1 for an unknown or unconnected socket: a sender that must never offer a
// message the transport cannot take asks this first.
int64_t udt_send_space(UDTSOCKET u);

// Bytes handed to send that have not gone out once yet, or -1 for an unknown
// or unconnected socket: what a message handed over now waits behind.
int64_t udt_send_backlog(UDTSOCKET u);

// The transport's writable event. udt_want_send_room(u) asks for one
// announcement: the next time an acknowledgement frees room in u's send
// buffer or a batch of u's queued data goes out, every subscribed hook runs
// once with u, on a transport worker (it must neither block nor call the
// transport). Returns the room after asking
// (udt_send_space), so a caller that finds enough already need not wait; -1
// for an unknown or unconnected socket (nothing will be announced).
using UdtRoomHook = void (*)(void* arg, UDTSOCKET u);
int udt_subscribe_room(UdtRoomHook hook, void* arg);  // a token for udt_unsubscribe_room
// Returns once the hook is not running and will not run again.
void udt_unsubscribe_room(int token);
int64_t udt_want_send_room(UDTSOCKET u);

// For tools only: how a socket's stream ended, also for a socket the collector
// has moved to the closed table (udt_recv raises 2001 in both ending cases).
enum StreamEnd : int {
  kStreamUnknown = -1,  // no such socket (never created, or already destroyed)
  kStreamOpen = 0,      // neither: still connected, or closed here first
  kStreamShutdown = 1,  // the peer shut the connection down
  kStreamBroken = 2,    // broken: the peer fell silent or broke the protocol
};
StreamEnd udt_stream_end(UDTSOCKET u);

// For benchmarks only: the arrival rates a receiving socket reported to its
// peer in full ACKs. False for an unknown socket (one in the closed table is
// found, as by udt_stream_end).
struct UdtRateReports {
  int64_t reports = 0;        // full ACKs that carried rates
  int64_t empty_reports = 0;  // of them, with no rate (0) or the fresh window's 1
  int64_t rate_sum = 0;       // packets per second, summed over the others
};
bool udt_rate_reports(UDTSOCKET u, UdtRateReports* out);

}  // namespace zc::transport
