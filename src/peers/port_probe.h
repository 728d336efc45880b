// Port probing: a direct path when one side's NAT gives every destination a
// new port. The easy side (whose NAT keeps its port) sends its pending paired
// handshake to many random ports of the hard side's public address; the hard
// side opens many plain UDP sockets, each sending once to the easy side's
// public address, so each opens a mapping on its NAT. A probe that meets one
// of those mappings reaches its socket, whose port then carries the machine's
// rendezvous: the attempt moves there and the easy side adopts the answering
// source. The paired rendezvous itself is unchanged, so a peer that does not
// probe meets as before.
//
// Who is hard is read from the peer's address list: its first entry is the
// address the cloud saw, the next one the machine's own first posted entry,
// which carries its session port. A public first entry whose port differs
// from the posted port marks a NAT that did not keep the port.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "peers/peer_address.h"
#include "platform/net.h"
#include "platform/udp_socket.h"
#include "transport/udt.h"

namespace zc::peers {

// Plain sockets the hard side opens (one NAT mapping each).
inline constexpr size_t kProbeSockets = 256;
// Plain probe sockets open in the whole process at most: a server that many
// machines reach at once must keep descriptors for everything else.
inline constexpr size_t kProbeSocketsInAll = 2 * kProbeSockets;
// Random ports of the hard side's address the easy side tries, each once.
inline constexpr size_t kProbePorts = 1024;
// The easy side's probes per second at most.
inline constexpr uint32_t kProbesPerSecond = 200;
// Ports a NAT hands out (masquerade random allocates from 1024-65535).
inline constexpr uint16_t kProbeLowPort = 1024;
// The hard side opens its sockets when the plain attempt has not met the peer
// this long after it started; the easy side starts probing a little later, so
// the mappings exist when the probes arrive. A pair that meets at once costs
// neither.
inline constexpr uint64_t kProbeListenDelayUs = 1'000'000;
inline constexpr uint64_t kProbeSendDelayUs = 1'500'000;
// The hard side's sockets stay open this long: the whole probe sweep
// (kProbePorts / kProbesPerSecond = 5.1 s) plus the start offset and slack.
inline constexpr uint64_t kProbeListenUs = 12'000'000;

enum class ProbeRole : uint8_t {
  kNone,      // nothing known, or nothing to gain
  kProber,    // the peer's NAT changes ports: this side sends the probes
  kListener,  // the peer's NAT keeps its port: this side may be the hard one
};

// False when ZELKORA_PORT_PROBE is "0" (read once).
bool port_probing_enabled();
// An address worth probing: not loopback, private, shared (100.64/10),
// link-local, multicast or unspecified.
bool probe_worthy_ipv4(const char* text, size_t len);
// The role against a peer with this address list (see above).
ProbeRole probe_role(std::span<const PeerAddress> peer);
// Ports right above the one the cloud saw are tried first: a NAT that hands
// out its ports in sequence gave the hard side's sockets ports just above it,
// and for a random one they are as good a guess as any.
inline constexpr size_t kProbeNearPorts = 256;
// `count` distinct ports of kProbeLowPort..65535: the kProbeNearPorts above
// `seen` (wrapping past 65535 to kProbeLowPort; none when `seen` is 0) in
// order, then the others in a random order.
std::vector<uint16_t> probe_ports(size_t count, uint16_t seen, std::mt19937& rng);
// Probes due `since_us` after the first one: at most kProbesPerSecond, never
// more than `total`.
size_t probes_due(uint64_t since_us, size_t total);
// A datagram that is the peer's paired handshake for this pair: control type
// 9 with words (own, peer) in its pair fields, as the peer's attempt sends them.
bool is_pair_probe(const uint8_t* data, size_t len, uint64_t own_id, uint64_t peer_id);

// One attempt's probing, stepped by the connector's thread.
class CPortProbe {
 public:
  CPortProbe(ProbeRole role, std::span<const PeerAddress> peer, uint64_t machine_id,
             uint64_t own_machine_id, uint64_t started_us);
  ~CPortProbe();  // the hard side's sockets close
  CPortProbe(const CPortProbe&) = delete;
  CPortProbe& operator=(const CPortProbe&) = delete;

  // Probe sockets open in the process now (all attempts).
  static size_t sockets_open();

  // One look: the easy side sends the probes that are due from `sock` (its
  // pending attempt); the hard side opens its sockets when due and reads
  // them. Returns the local port of the socket a probe reached (its other
  // sockets are closed, that one too, so its port can be bound again), else 0.
  uint16_t step(transport::UDTSOCKET sock, uint64_t now_us);
  // Closes the hard side's sockets and logs what was done (once).
  void finish();
  size_t probes_sent() const { return sent_; }

 private:
  void open_sockets();
  uint16_t read_sockets();
  void close_sockets();

  ProbeRole role_;
  uint64_t machine_id_;
  uint64_t own_id_;
  uint64_t started_us_;
  sockaddr_in target_{};  // the peer's public address (its first entry)
  bool target_ok_ = false;
  bool done_ = false;
  bool finished_ = false;
  // Easy side.
  std::vector<uint16_t> ports_;
  size_t sent_ = 0;
  uint64_t first_probe_us_ = 0;
  // Hard side.
  std::vector<platform::UdpSocket> sockets_;
  size_t reserved_ = 0;  // of kProbeSocketsInAll
  uint64_t opened_us_ = 0;
};

}  // namespace zc::peers
