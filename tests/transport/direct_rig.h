// A CUDT on a port without workers, driven by one thread, against a raw UDP
// peer: connected by a crafted regular response (or left connecting), so a
// test or the fuzzer can hand it packets and run its timers directly.
#pragma once

#include <atomic>

#include "fake_clock.h"
#include "platform/addrinfo.h"
#include "raw_udp.h"
#include "transport/ccc.h"
#include "transport/core.h"
#include "transport/recv_queue.h"
#include "transport/send_queue.h"

namespace zc::transport::test {

inline constexpr int32_t kRigOwnId = 4242;
inline constexpr int32_t kRigPeerId = 77;

struct DirectRig {
  zc::test::FakeClock clock;
  CUdpChannel channel;
  CPortTimer timer;
  CSendQueue send_queue;
  CRecvQueue recv_queue;
  RawUdp peer;
  CUDT udt;  // last: released before the queue whose units it holds

  enum Start { kRegular, kRendezvous, kPaired };
  static constexpr uint32_t kPair[4] = {11, 0, 22, 0};

  // Starts a regular or rendezvous connect, or a paired one with its abort
  // byte set (one round of requests, then it returns still connecting); the
  // requests go to `peer`.
  // `cc`: the congestion control to use instead of the default.
  explicit DirectRig(Start start = kRegular, CCCVirtualFactory* cc = nullptr) {
    if (cc != nullptr) udt.m_cc_factory = cc->clone();
    sockaddr_in any = loopback();
    channel.open(sa(any));
    send_queue.init(&channel, &timer);
    recv_queue.init(32, 956, AF_INET, 1024, &channel, &timer, 0, false);
    udt.m_id = kRigOwnId;
    udt.m_mss = 1000;
    udt.m_blocking_recv = false;
    udt.m_rendezvous = start != kRegular;
    udt.open();
    udt.attach(&send_queue, &recv_queue);
    if (start == kPaired) {
      addrinfo ai{};
      ai.ai_family = AF_INET;
      ai.ai_addr = const_cast<sockaddr*>(sa(peer.addr()));
      ai.ai_addrlen = sizeof(sockaddr_in);
      const addrinfo* candidates[1] = {&ai};
      const std::atomic<uint8_t> abort{1};
      udt.connect_rendezvous(candidates, 1, kPair[0], kPair[1], kPair[2], kPair[3], &abort);
    } else {
      udt.connect(sa(peer.addr()));
    }
    peer.receive(1000);  // the request
  }

  // The peer's regular response: echoes our ISN, MSS 1000, flow window 8192.
  CHandshakeRecord response() const {
    CHandshakeRecord r;
    r.m_version = 4;
    r.m_sock_type = 1;
    r.m_isn = udt.m_isn;
    r.m_mss = 1000;
    r.m_flow_window = 8192;
    r.m_req_type = CHandshakeRecord::kResponse;
    r.m_socket_id = kRigPeerId;
    return r;
  }

  // connect(response) with record r as a type-0 handshake.
  int answer(const CHandshakeRecord& r) {
    char buf[CHandshakeRecord::kSize];
    int size = sizeof buf;
    r.serialize(buf, size);
    CUdtPacket packet;
    packet.pack(kCtlHandshake, nullptr, buf, size);
    packet.set_id(kRigOwnId);
    return udt.connect(packet);
  }

  int answer() { return answer(response()); }
};

}  // namespace zc::transport::test
