#include "peers/port_probe.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string>

#include "log/debug_log.h"
#include "transport/handshake.h"
#include "transport/packet.h"

namespace zc::peers {

namespace {

bool parse_ipv4(const char* text, size_t len, in_addr* out) {
  const std::string s(text, strnlen(text, len));
  return !s.empty() && inet_pton(AF_INET, s.c_str(), out) == 1;
}

std::atomic<size_t> g_sockets_reserved{0};

// Up to `want` of the process's probe sockets; how many were granted.
size_t reserve_sockets(size_t want) {
  size_t have = g_sockets_reserved.load();
  for (;;) {
    const size_t grant = std::min(want, kProbeSocketsInAll - std::min(have, kProbeSocketsInAll));
    if (grant == 0) return 0;
    if (g_sockets_reserved.compare_exchange_weak(have, have + grant)) return grant;
  }
}

uint32_t word_at(const uint8_t* p) {
  uint32_t w;
  std::memcpy(&w, p, sizeof w);
  return ntohl(w);
}

}  // namespace

bool port_probing_enabled() {
  static const bool on = [] {
    const char* v = std::getenv("ZELKORA_PORT_PROBE");
    return !(v && std::strcmp(v, "0") == 0);
  }();
  return on;
}

bool probe_worthy_ipv4(const char* text, size_t len) {
  in_addr a{};
  if (!parse_ipv4(text, len, &a)) return false;
  const uint32_t ip = ntohl(a.s_addr);
  const auto in = [ip](uint32_t net, int bits) {
    return (ip >> (32 - bits)) == (net >> (32 - bits));
  };
  return !(in(0x00000000, 8) || in(0x0A000000, 8) || in(0x7F000000, 8) || in(0x64400000, 10) ||
           in(0xA9FE0000, 16) || in(0xAC100000, 12) || in(0xC0A80000, 16) || ip >= 0xE0000000);
}

ProbeRole probe_role(std::span<const PeerAddress> peer) {
  if (peer.size() < 2) return ProbeRole::kNone;
  const PeerAddress& seen = peer[0];
  if (!probe_worthy_ipv4(seen.ip, sizeof seen.ip)) return ProbeRole::kNone;
  // A public posted entry equal to the one seen is a machine without a NAT.
  return seen.port != peer[1].port ? ProbeRole::kProber : ProbeRole::kListener;
}

std::vector<uint16_t> probe_ports(size_t count, uint16_t seen, std::mt19937& rng) {
  constexpr size_t kRange = 65536 - kProbeLowPort;
  std::vector<uint16_t> all(kRange);
  std::iota(all.begin(), all.end(), kProbeLowPort);
  count = std::min(count, all.size());
  // The near ports first: rotate the range so that it starts just above `seen`.
  size_t in_order = 0;
  if (seen != 0) {
    const size_t start = seen < kProbeLowPort ? 0 : (seen + 1u - kProbeLowPort) % kRange;
    std::rotate(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(start), all.end());
    in_order = std::min(kProbeNearPorts, count);
  }
  for (size_t i = in_order; i < count; ++i) {
    std::uniform_int_distribution<size_t> pick(i, all.size() - 1);
    std::swap(all[i], all[pick(rng)]);
  }
  all.resize(count);
  return all;
}

size_t probes_due(uint64_t since_us, size_t total) {
  const uint64_t due = 1 + since_us * kProbesPerSecond / 1'000'000;
  return static_cast<size_t>(std::min<uint64_t>(due, total));
}

bool is_pair_probe(const uint8_t* data, size_t len, uint64_t own_id, uint64_t peer_id) {
  using transport::CHandshakeRecord;
  if (!data || len < transport::kHeaderSize + CHandshakeRecord::kExtendedSize) return false;
  const uint32_t head = word_at(data);
  if ((head >> 31) != 1 || ((head >> 16) & 0x7FFFu) != transport::kCtlPairedHandshake) return false;
  const uint8_t* pair = data + transport::kHeaderSize + 12 * 4;
  const uint32_t want[4] = {static_cast<uint32_t>(own_id), static_cast<uint32_t>(own_id >> 32),
                            static_cast<uint32_t>(peer_id), static_cast<uint32_t>(peer_id >> 32)};
  for (int i = 0; i < 4; ++i)
    if (word_at(pair + 4 * i) != want[i]) return false;
  return true;
}

CPortProbe::CPortProbe(ProbeRole role, std::span<const PeerAddress> peer, uint64_t machine_id,
                       uint64_t own_machine_id, uint64_t started_us)
    : role_(role), machine_id_(machine_id), own_id_(own_machine_id), started_us_(started_us) {
  if (role_ == ProbeRole::kNone || peer.empty()) {
    done_ = true;
    return;
  }
  target_.sin_family = AF_INET;
  target_.sin_port = htons(peer[0].port);
  target_ok_ = parse_ipv4(peer[0].ip, sizeof peer[0].ip, &target_.sin_addr) && peer[0].port != 0;
  if (!target_ok_) done_ = true;
}

CPortProbe::~CPortProbe() { finish(); }

uint16_t CPortProbe::step(transport::UDTSOCKET sock, uint64_t now_us) {
  if (done_) return 0;
  const uint64_t since = now_us - started_us_;
  if (role_ == ProbeRole::kProber) {
    if (since < kProbeSendDelayUs) return 0;
    if (ports_.empty()) {
      std::mt19937 rng(std::random_device{}());
      ports_ = probe_ports(kProbePorts, ntohs(target_.sin_port), rng);
      first_probe_us_ = now_us;
      char ip[INET_ADDRSTRLEN] = "?";
      inet_ntop(AF_INET, &target_.sin_addr, ip, sizeof ip);
      debug_log("port_probe: machine<0x%llx> changes ports, probing %zu ports of %s\n",
                static_cast<unsigned long long>(machine_id_), ports_.size(), ip);
    }
    // Paced: at most kProbesPerSecond, counted from the first probe.
    const size_t due = probes_due(now_us - first_probe_us_, ports_.size());
    while (sent_ < due) {
      sockaddr_in to = target_;
      to.sin_port = htons(ports_[sent_]);
      if (transport::udt_rendezvous_probe(sock, reinterpret_cast<const sockaddr*>(&to),
                                          sizeof to) != 0) {
        finish();  // met the peer (or the attempt is gone): no more probes
        return 0;
      }
      ++sent_;
    }
    if (sent_ == ports_.size()) finish();
    return 0;
  }
  if (sockets_.empty()) {
    if (since < kProbeListenDelayUs) return 0;
    open_sockets();
    opened_us_ = now_us;
    if (sockets_.empty()) {
      finish();
      return 0;
    }
  }
  if (now_us - opened_us_ > kProbeListenUs) {
    finish();
    return 0;
  }
  return read_sockets();
}

size_t CPortProbe::sockets_open() { return g_sockets_reserved.load(); }

void CPortProbe::open_sockets() {
  sockaddr_storage any{};
  socklen_t any_len = 0;
  if (platform::udp_wildcard_address(AF_INET, &any, &any_len) != 0) return;
  reserved_ = reserve_sockets(kProbeSockets);
  static const uint8_t kOpen[1] = {0};  // a runt: the peer's transport drops it
  sockets_.reserve(reserved_);
  for (size_t i = 0; i < reserved_; ++i) {
    const platform::UdpSocket s = platform::udp_create(AF_INET);
    if (s == platform::kNoUdpSocket) break;
    platform::IoSlice slice{const_cast<uint8_t*>(kOpen), sizeof kOpen};
    if (platform::udp_bind(s, reinterpret_cast<const sockaddr*>(&any), any_len) != 0 ||
        platform::udp_send(s, reinterpret_cast<const sockaddr*>(&target_), sizeof target_, &slice,
                           1) < 0) {
      platform::udp_close(s);
      break;
    }
    sockets_.push_back(s);
  }
  char ip[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &target_.sin_addr, ip, sizeof ip);
  debug_log("port_probe: machine<0x%llx> keeps its port, %zu sockets sent to %s:%u\n",
            static_cast<unsigned long long>(machine_id_), sockets_.size(), ip,
            static_cast<unsigned>(ntohs(target_.sin_port)));
}

uint16_t CPortProbe::read_sockets() {
  uint8_t buf[transport::kHeaderSize + transport::CHandshakeRecord::kExtendedSize + 64];
  for (size_t i = 0; i < sockets_.size(); ++i) {
    // Bounded: a socket that keeps receiving junk is read a few times a pass.
    for (int reads = 0; reads < 4 && platform::udp_wait_readable(sockets_[i], 0) == 1; ++reads) {
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      platform::IoSlice slice{buf, sizeof buf};
      bool truncated = false;
      const long got = platform::udp_receive(sockets_[i], reinterpret_cast<sockaddr*>(&from),
                                             &from_len, &slice, 1, &truncated);
      if (got < 0) break;
      // Only the address this socket opened its mapping to can answer through it.
      if (truncated || from.sin_family != AF_INET || from.sin_port != target_.sin_port ||
          from.sin_addr.s_addr != target_.sin_addr.s_addr ||
          !is_pair_probe(buf, static_cast<size_t>(got), own_id_, machine_id_))
        continue;
      sockaddr_in mine{};
      socklen_t mine_len = sizeof mine;
      if (platform::udp_local_address(sockets_[i], reinterpret_cast<sockaddr*>(&mine), &mine_len) !=
          0)
        continue;
      const uint16_t port = ntohs(mine.sin_port);
      debug_log("port_probe: machine<0x%llx> probe reached socket %zu of %zu at port %u\n",
                static_cast<unsigned long long>(machine_id_), i + 1, sockets_.size(),
                static_cast<unsigned>(port));
      finish();
      return port;
    }
  }
  return 0;
}

void CPortProbe::close_sockets() {
  for (platform::UdpSocket s : sockets_) platform::udp_close(s);
  sockets_.clear();
  g_sockets_reserved.fetch_sub(reserved_);
  reserved_ = 0;
}

void CPortProbe::finish() {
  done_ = true;
  close_sockets();
  if (finished_ || role_ == ProbeRole::kNone || !target_ok_) return;
  finished_ = true;
  if (role_ == ProbeRole::kProber && sent_ > 0)
    debug_log("port_probe: machine<0x%llx> %zu probes sent\n",
              static_cast<unsigned long long>(machine_id_), sent_);
}

}  // namespace zc::peers
