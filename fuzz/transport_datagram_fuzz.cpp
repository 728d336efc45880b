// Datagrams from a fuzzed peer into one socket of a port, through the receive
// queue's dispatch: a connected regular or rendezvous socket (data and every
// control type reach process_data / process_control, handshakes the
// post-connection replies), or a socket still in its regular or paired
// rendezvous handshake (connect(response), retrieve / retrieve_r).
//
// Input: one mode byte, then datagrams, each as a flags byte, a length byte
// and that many bytes. Mode bits 0-1: 0 connected regular, 1 connecting
// regular, 2 connecting paired, 3 connected rendezvous; bit 2: the socket has
// data in flight. Flags bit 0: keep the datagram's destination id (else it
// becomes the socket's); bit 1: add the socket's last sent number to every
// payload word; bit 2: add its next expected number to a data packet's
// sequence number; bits 4-7: advance the clock by that many times 40 ms first.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "direct_rig.h"
#include "log/debug_log.h"
#include "transport/seq_numbers.h"

using namespace zc::transport;
using zc::transport::test::DirectRig;

namespace {

uint32_t get32(const std::vector<uint8_t>& d, size_t at) {
  return uint32_t(d[at]) << 24 | uint32_t(d[at + 1]) << 16 | uint32_t(d[at + 2]) << 8 | d[at + 3];
}

void put32(std::vector<uint8_t>& d, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) d[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zc::log::set_mode(zc::log::kModeOff);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int mode = data[0] & 3;
  const DirectRig::Start start =
      mode == 2 ? DirectRig::kPaired : (mode == 3 ? DirectRig::kRendezvous : DirectRig::kRegular);
  DirectRig rig(start);
  if (mode == 0) rig.answer();
  if (mode == 3) {
    CHandshakeRecord r = rig.response();
    r.m_req_type = CHandshakeRecord::kRendezvousRequest;
    rig.answer(r);
    r.m_req_type = CHandshakeRecord::kResponse;
    rig.answer(r);
  }
  if ((data[0] & 4) && rig.udt.m_connected) {
    static char bytes[4000] = {};
    rig.udt.send(bytes, sizeof bytes);
  }
  sockaddr_storage own{};
  rig.channel.local_address(reinterpret_cast<sockaddr*>(&own));
  const sockaddr_in to = *reinterpret_cast<const sockaddr_in*>(&own);

  size_t at = 1;
  while (at + 2 <= size) {
    const uint8_t flags = data[at];
    const size_t len = data[at + 1];
    at += 2;
    if (at + len > size) break;
    std::vector<uint8_t> d(data + at, data + at + len);
    at += len;
    if (d.size() >= 16) {
      if (!(flags & 1)) put32(d, 12, static_cast<uint32_t>(test::kRigOwnId));
      if ((flags & 2) && (d[0] & 0x80)) {
        const uint32_t base = static_cast<uint32_t>(rig.udt.m_send_seq.load());
        for (size_t w = 16; w + 4 <= d.size(); w += 4) put32(d, w, get32(d, w) + base);
      }
      if ((flags & 4) && !(d[0] & 0x80)) {
        const uint32_t seq = static_cast<uint32_t>(seq_next(rig.udt.m_recv_seq));
        put32(d, 0, (get32(d, 0) + seq) & 0x7FFFFFFFu);
      }
    }
    rig.clock.advance(uint64_t(flags >> 4) * 40000);
    rig.peer.send(to, d);
    rig.recv_queue.poll_once();
  }
  // One more turn, past the timers' period (a keep-alive so that it does not
  // wait for a datagram).
  rig.clock.advance(400000);
  const uint32_t keep_alive[5] = {htonl(0x80010000u), 0, 0, htonl(uint32_t(test::kRigOwnId)), 0};
  rig.peer.send(to, std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(keep_alive),
                                         reinterpret_cast<const uint8_t*>(keep_alive) + 20));
  rig.recv_queue.poll_once();
  return 0;
}
