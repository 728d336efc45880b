// Two of our rendezvous sockets connected through a UdpRelay, and helpers to
// forge packets for them.
#pragma once

#include <future>
#include <initializer_list>
#include <vector>

#include "transport/ccc.h"
#include "udp_relay.h"
#include "udt_fixture.h"

namespace zctest {

// Sends at a fixed rate whatever the losses: the default algorithm slows to
// about 0.2 MB/s at 5% random loss on a short path (it cuts the rate by 1/8 at
// each new loss event but raises it once per 10 ms), which would make the
// transfer take minutes; reliability, not rate control, is under test here.
class FixedRate : public zc::transport::CCC {
 public:
  void init() override {
    m_period = 20.0;  // µs between packets
    m_window = 4000.0;
  }
};

// A and B, each connected (rendezvous) to its side of the relay.
struct RelayedPair {
  explicit RelayedPair(double drop = 0.0, double reorder = 0.0, uint32_t seed = 1,
                       zc::transport::CCCVirtualFactory* cc = nullptr)
      : a_port(free_udp_port()), b_port(free_udp_port()), relay(a_port, b_port, seed) {
    relay.set_drop(drop);
    relay.set_reorder(reorder);
    p.a = make_socket(a_port, true);
    p.b = make_socket(b_port, true);
    if (cc) {
      for (UDTSOCKET s : {p.a, p.b}) {
        EXPECT_EQ(udt_setsockopt(s, 0, UDT_CC, cc, sizeof cc), 0) << udt_last_error().message();
      }
    }
    auto other = std::async(std::launch::async, [&] { return connect_to(p.b, relay.port_b()); });
    EXPECT_EQ(connect_to(p.a, relay.port_a()), 0) << udt_last_error().message();
    EXPECT_EQ(other.get(), 0);
  }
  ~RelayedPair() {
    udt_close(p.a);
    udt_close(p.b);
  }
  int a_port, b_port;
  UdpRelay relay;
  Pair p;
};

// A control packet as it travels (big-endian words).
inline std::vector<uint8_t> control_bytes(int type, uint32_t info, int32_t dest,
                                          std::initializer_list<uint32_t> words) {
  std::vector<uint32_t> w = {0x80000000u | (uint32_t(type) << 16), info, 0, uint32_t(dest)};
  w.insert(w.end(), words.begin(), words.end());
  std::vector<uint8_t> b;
  for (uint32_t x : w)
    for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(x >> (8 * i)));
  return b;
}

}  // namespace zctest
