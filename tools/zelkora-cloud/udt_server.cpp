/*
 * Serves the cloud protocol over UDT from one thread that polls its sockets. bind() opens the
 * listeners, launch() starts run(), and stop() joins the thread before releasing anything. Each
 * turn of run() accepts and reads what is ready and passes whole messages to core_; execute() then
 * appends the core's replies to per-connection buffers, which flush() sends as far as libudt takes
 * them. conns_ owns the connections and by_udt_ maps socket handles back to their ids, so both
 * must change together. Connections not yet logged in are limited by number, source and idle time.
 */
#include "udt_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <udt/udt.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <set>

#include "handshake_filter.h"

namespace zc::devcloud {

namespace {

constexpr int kEpollWaitMs = 10;
constexpr int kMss = 1000;
constexpr auto kStateCheck = std::chrono::milliseconds(100);
constexpr auto kTick = std::chrono::seconds(1);

protocol::cloud_side::AddressEntry address_of(const sockaddr_in& a) {
  char ip[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return {ip, ntohs(a.sin_port)};
}

}  // namespace

UdtServer::~UdtServer() { stop(); }

bool UdtServer::bind(const std::string& host, const std::vector<Endpoint>& endpoints,
                     std::string& error) {
  UDT::startup();
  // Set before anything can fail, so stop() runs UDT::cleanup() after a failed bind() too.
  started_ = true;
  eid_ = UDT::epoll_create();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    error = "listen address is not an IPv4 address: " + host;
    return false;
  }
  for (const Endpoint& ep : endpoints) {
    Listener l;
    l.ep = ep;
    // Opening the UDP socket here gives access to the descriptor that attach_handshake_filter()
    // needs, both now and in ignore_handshakes().
    l.udp_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    addr.sin_port = htons(ep.port);
    if (l.udp_fd < 0 || ::bind(l.udp_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      error =
          "cannot bind UDP " + host + ":" + std::to_string(ep.port) + ": " + std::strerror(errno);
      if (l.udp_fd >= 0) ::close(l.udp_fd);
      return false;
    }
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    getsockname(l.udp_fd, reinterpret_cast<sockaddr*>(&bound), &len);
    l.port = ntohs(bound.sin_port);
    if (!attach_handshake_filter(l.udp_fd, true)) {
      error = std::string("cannot attach the handshake filter: ") + std::strerror(errno);
      ::close(l.udp_fd);
      return false;
    }
    l.udt = UDT::socket(AF_INET, SOCK_STREAM, 0);
    const bool no = false;
    // Non-blocking in both directions: a blocking accept would stall the one thread that serves
    // every connection.
    UDT::setsockopt(l.udt, 0, UDT_RCVSYN, &no, sizeof no);
    UDT::setsockopt(l.udt, 0, UDT_SNDSYN, &no, sizeof no);
    UDT::setsockopt(l.udt, 0, UDT_MSS, &kMss, sizeof kMss);
    if (UDT::bind2(l.udt, l.udp_fd) == UDT::ERROR ||
        UDT::listen(l.udt, kListenBacklog) == UDT::ERROR) {
      error = std::string("cannot listen: ") + UDT::getlasterror().getErrorMessage();
      return false;
    }
    const int ev = UDT_EPOLL_IN | UDT_EPOLL_ERR;
    UDT::epoll_add_usock(eid_, l.udt, &ev);
    listeners_.push_back(l);
  }
  return true;
}

void UdtServer::launch() {
  thread_ = std::thread([this] { run(); });
}

void UdtServer::stop() {
  stop_ = true;
  // The loop tests the flag once per turn. Only after the join has run() stopped using conns_, so
  // the maps can be cleared without a lock.
  if (thread_.joinable()) thread_.join();
  for (auto& [id, c] : conns_) UDT::close(c->udt);
  conns_.clear();
  by_udt_.clear();
  for (auto& l : listeners_) {
    if (l.udt >= 0) UDT::close(l.udt);
    l.udt = -1;
  }
  if (eid_ >= 0) UDT::epoll_release(eid_);
  // Handles go back to -1 and started_ to false, so a second call, such as the destructor's after
  // an explicit stop(), releases nothing twice.
  eid_ = -1;
  // libudt closes the UDP sockets it was given when it releases their multiplexers.
  if (started_) UDT::cleanup();
  started_ = false;
}

void UdtServer::ignore_handshakes(Role role, int server, bool on) {
  for (const auto& l : listeners_) {
    if (l.ep.role != role) continue;
    // A negative server number selects every kServer listener; for other roles the number is
    // ignored.
    if (role == Role::kServer && server >= 0 && l.ep.server != server) continue;
    attach_handshake_filter(l.udp_fd, !on);
  }
}

void UdtServer::run() {
  auto last_check = std::chrono::steady_clock::now();
  auto last_tick = last_check;
  std::set<UDTSOCKET> readable;
  while (!stop_) {
    readable.clear();
    // Returns -1 on a plain time-out too; the set is what counts.
    UDT::epoll_wait(eid_, &readable, nullptr, kEpollWaitMs);
    for (UDTSOCKET u : readable) {
      bool is_listener = false;
      for (auto& l : listeners_) {
        if (l.udt == u) {
          accept_all(l);
          is_listener = true;
        }
      }
      if (is_listener) continue;
      // A connection reported readable may have been shed while accepting earlier in this loop, so
      // an unknown socket is skipped.
      auto it = by_udt_.find(u);
      if (it != by_udt_.end()) read_conn(it->second);
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - last_check >= kStateCheck) {
      // A peer's close is not reported through epoll: poll the states.
      check_states();
      refill_accepts();
      last_check = now;
    }
    if (now - last_tick >= kTick) {
      core_.tick();
      last_tick = now;
    }
    execute(core_.take_outbox());
    // Connections are registered for input and errors only, not for room to send, so unfinished
    // output is retried on each turn. The ids are copied first because flush() can erase from
    // conns_.
    std::vector<ConnId> pending;
    for (const auto& [id, c] : conns_) {
      if (c->out_pos < c->out.size()) pending.push_back(id);
    }
    for (ConnId id : pending) {
      // flush may close a connection, so look each one up again.
      auto it = conns_.find(id);
      if (it != conns_.end()) flush(id, *it->second);
    }
  }
}

void UdtServer::accept_all(Listener& l) {
  for (;;) {
    // Without tokens the listener leaves the poll set, since it would otherwise end every
    // epoll_wait() at once; refill_accepts() puts it back.
    if (accept_tokens_ <= 0) {
      // The listener stays readable while its backlog holds connections.
      UDT::epoll_remove_usock(eid_, l.udt);
      l.polled = false;
      refusals_.refused("accepting beyond the rate limit", "every address",
                        std::to_string(kAcceptsPerSecond) + " per second");
      return;
    }
    sockaddr_in peer{};
    int len = sizeof peer;
    const UDTSOCKET u = UDT::accept(l.udt, reinterpret_cast<sockaddr*>(&peer), &len);
    if (u == UDT::INVALID_SOCK) return;
    // The token is spent even if admit() turns the connection away, so refusals count against the
    // rate as well.
    --accept_tokens_;
    const auto source = address_of(peer);
    // Asked before the new connection enters conns_, so it is not counted among the pending ones.
    if (!admit(source.ip)) {
      refusals_.refused("connection (every slot holds a logged-in machine)", source.ip);
      const linger none{0, 0};
      UDT::setsockopt(u, 0, UDT_LINGER, &none, sizeof none);
      UDT::close(u);
      continue;
    }
    const bool no = false;
    UDT::setsockopt(u, 0, UDT_RCVSYN, &no, sizeof no);
    UDT::setsockopt(u, 0, UDT_SNDSYN, &no, sizeof no);
    const int ev = UDT_EPOLL_IN | UDT_EPOLL_ERR;
    UDT::epoll_add_usock(eid_, u, &ev);
    const ConnId id = next_id_++;
    auto c = std::make_unique<Conn>();
    c->udt = u;
    c->source = source.ip;
    c->last_rx = std::chrono::steady_clock::now();
    conns_[id] = std::move(c);
    by_udt_[u] = id;
    core_.connected(id, l.ep.role, l.ep.server, source);
  }
}

void UdtServer::read_conn(ConnId id) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  Conn& c = *it->second;
  static thread_local std::vector<uint8_t> buf(256 * 1024);
  std::vector<uint8_t> msg;
  for (;;) {
    const int n =
        UDT::recv(c.udt, reinterpret_cast<char*>(buf.data()), static_cast<int>(buf.size()), 0);
    if (n <= 0) {
      // This code means only that no more data is waiting; any other one ends the connection.
      if (UDT::getlasterror_code() != CUDTException::EASYNCRCV) {
        core_.disconnected(id);
        close_conn(id);
        return;
      }
      break;
    }
    c.last_rx = std::chrono::steady_clock::now();
    c.frames.feed({buf.data(), static_cast<size_t>(n)});
    while (c.frames.next(msg)) {
      core_.received(id, msg);
      // Checked after each message, so frames behind the login in the same buffer already get the
      // larger limit.
      if (!c.logged_in && core_.logged_in(id)) {
        c.logged_in = true;
        c.frames.set_max(kMaxMessage);
      }
    }
    if (c.frames.broken()) {
      if (!c.logged_in) {
        refusals_.refused("frame larger than a login-stage request before login", c.source);
      }
      core_.disconnected(id);
      close_conn(id);
      return;
    }
  }
}

void UdtServer::flush(ConnId id, Conn& c) {
  // Sends pieces of at most 1 MiB and moves out_pos by what was taken: 3000000 bytes go as
  // 1048576, 1048576 and 902848 if each is accepted whole. When libudt has no room, the rest stays
  // for a later turn.
  while (c.out_pos < c.out.size()) {
    const size_t want = std::min<size_t>(c.out.size() - c.out_pos, 1 << 20);
    const int n = UDT::send(c.udt, reinterpret_cast<const char*>(c.out.data() + c.out_pos),
                            static_cast<int>(want), 0);
    if (n <= 0) {
      if (UDT::getlasterror_code() == CUDTException::EASYNCSND) return;
      // close_conn() destroys c, so a caller must not use its reference after flush() returns.
      core_.disconnected(id);
      close_conn(id);
      return;
    }
    c.out_pos += static_cast<size_t>(n);
  }
  c.out.clear();
  c.out_pos = 0;
}

void UdtServer::execute(Outbox&& o) {
  for (auto& s : o.sends) {
    auto it = conns_.find(s.conn);
    if (it == conns_.end()) continue;
    Conn& c = *it->second;
    // Counts unsent bytes only: out keeps its already sent prefix until flush() has emptied it.
    if (c.out.size() - c.out_pos + s.bytes.size() > kMaxQueuedBytes) {
      // A peer that reads nothing must not make the cloud hoard its answers.
      core_.disconnected(s.conn);
      close_conn(s.conn);
      continue;
    }
    c.out.insert(c.out.end(), s.bytes.begin(), s.bytes.end());
    flush(s.conn, c);
  }
  for (ConnId id : o.closes) {
    auto it = conns_.find(id);
    if (it == conns_.end()) continue;
    flush(id, *it->second);  // a last error message goes out before the close
    // Does nothing if flush() already closed the connection; output that flush() could not hand
    // over is discarded here.
    close_conn(id);
  }
}

void UdtServer::close_conn(ConnId id) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  UDT::epoll_remove_usock(eid_, it->second->udt);
  UDT::close(it->second->udt);
  by_udt_.erase(it->second->udt);
  conns_.erase(it);
}

void UdtServer::check_states() {
  const auto idle_before =
      std::chrono::steady_clock::now() - std::chrono::milliseconds(kPendingIdleMs);
  // Both lists are filled before anything is closed, because closing erases from the map being
  // walked. Idle time runs from the last bytes received, or from the accept if none came.
  std::vector<ConnId> gone, idle;
  for (const auto& [id, c] : conns_) {
    if (UDT::getsockstate(c->udt) != CONNECTED) {
      gone.push_back(id);
    } else if (!c->logged_in && c->last_rx < idle_before) {
      idle.push_back(id);
    }
  }
  for (ConnId id : gone) {
    core_.disconnected(id);
    close_conn(id);
  }
  for (ConnId id : idle) shed(id, "connection idle before login");
}

void UdtServer::refill_accepts() {
  const auto now = std::chrono::steady_clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_refill_).count();
  const int add = static_cast<int>(ms * kAcceptsPerSecond / 1000);
  if (add <= 0) return;
  // Moves forward only by the time the whole tokens stand for, so the remainder is not lost. At a
  // rate of 50 per second, say, 30 ms give 1 token and use up 20 ms, leaving 10 ms for the next
  // call.
  last_refill_ += std::chrono::milliseconds(add * 1000 / kAcceptsPerSecond);
  accept_tokens_ = std::min(kAcceptBurst, accept_tokens_ + add);
  for (auto& l : listeners_) {
    if (l.polled) continue;
    const int ev = UDT_EPOLL_IN | UDT_EPOLL_ERR;
    UDT::epoll_add_usock(eid_, l.udt, &ev);
    l.polled = true;
    // A backlog that filled meanwhile signals nothing new: take from it now.
    accept_all(l);
  }
}

bool UdtServer::admit(const std::string& source) {
  // Connection ids grow, so the first match in the map is the oldest.
  ConnId oldest = 0, oldest_here = 0;
  size_t pending = 0, pending_here = 0;
  for (const auto& [id, c] : conns_) {
    if (c->logged_in) continue;
    ++pending;
    if (!oldest) oldest = id;
    if (c->source == source) {
      ++pending_here;
      if (!oldest_here) oldest_here = id;
    }
  }
  // An address at its own limit loses its own oldest waiting connection, not another address's.
  // The overall limits come second. Logged-in machines are never shed, so when they fill every
  // slot the result is false.
  if (pending_here >= kMaxPendingPerSource) {
    shed(oldest_here, "connection beyond the per-address limit before login");
  } else if (pending >= kMaxPending || (conns_.size() >= kMaxConnections && oldest)) {
    shed(oldest, "connection beyond the limit before login");
  }
  return conns_.size() < kMaxConnections;
}

void UdtServer::shed(ConnId id, const char* kind) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  refusals_.refused(kind, it->second->source);
  // Nothing of value is queued for it: let libudt reclaim it at once.
  const linger none{0, 0};
  UDT::setsockopt(it->second->udt, 0, UDT_LINGER, &none, sizeof none);
  core_.disconnected(id);
  close_conn(id);
}

}  // namespace zc::devcloud
