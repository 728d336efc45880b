// Two of our sockets talking through a userspace relay that loses, reorders,
// holds back or forges datagrams: reliable delivery under loss, the protocol
// violation rules and the full send buffer.
#include <gtest/gtest.h>

#include <atomic>
#include <initializer_list>
#include <memory>
#include <thread>

#include "relayed_pair.h"
#include "tools/common/zstream.h"
#include "transport/ccc.h"
#include "transport/core.h"
#include "transport/rate_cc.h"
#include "transport/seq_numbers.h"
#include "transport/socket_manager.h"
#include "transport/udt_cc.h"

namespace zctest {
namespace {

using std::chrono::milliseconds;

// 5% loss and 5% reordering each way; every byte arrives intact.
void lossy_transfer(zc::transport::CCCVirtualFactory* cc, uint64_t bytes) {
  RelayedPair rp(0.05, 0.05, 7, cc);
  std::thread sender([&] {
    zc::tools::StreamGenerator gen(3);
    std::vector<char> buf(1 << 20);
    for (uint64_t sent = 0; sent < bytes; sent += buf.size()) {
      gen.fill(buf.data(), buf.size());
      if (!send_all(rp.p.a, buf.data(), buf.size(), std::chrono::seconds(120))) return;
    }
  });
  set_int(rp.p.b, UDT_RCVTIMEO, 20000);
  zc::tools::Crc32c got, want;
  zc::tools::StreamGenerator gen(3);
  std::vector<char> buf(1 << 20), ref(1 << 20);
  uint64_t received = 0;
  while (received < bytes) {
    const int n = udt_recv(rp.p.b, buf.data(), static_cast<int>(buf.size()), 0);
    if (n <= 0) break;
    got.update(buf.data(), static_cast<size_t>(n));
    received += static_cast<uint64_t>(n);
  }
  sender.join();
  for (uint64_t done = 0; done < bytes; done += ref.size()) {
    gen.fill(ref.data(), ref.size());
    want.update(ref.data(), ref.size());
  }
  EXPECT_EQ(received, bytes);
  EXPECT_EQ(got.value(), want.value());
  EXPECT_GT(rp.relay.dropped(Dir::AtoB), 0u);
  EXPECT_GT(rp.relay.dropped(Dir::BtoA), 0u);
}

// Under a fixed rate (the loss recovery alone), the default controller and
// the protocol's own.
TEST_F(UdtTest, LossyReorderingPathDeliversIntact) {
  zc::transport::CCCFactory<FixedRate> fixed;
  zc::transport::CCCFactory<zc::transport::CRateCC> rate;
  zc::transport::CCCFactory<zc::transport::CUDTCC> udt;
  const struct {
    const char* name;
    zc::transport::CCCVirtualFactory* cc;
    uint64_t bytes;
  } cases[] = {{"fixed rate", &fixed, 64ull << 20},
               {"delivery rate", &rate, 16ull << 20},
               {"protocol's own", &udt, 8ull << 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lossy_transfer(c.cc, c.bytes);
  }
}

// Forged control packets to A, from B's side of the relay with A's id. The
// sequence numbers are relative to the last one A sent. Each is dropped, or
// breaks A where the protocol calls it a violation; either way the port's
// receive worker goes on serving a second connection on the same port.
struct Forged {
  const char* name;
  int type;
  uint32_t info;  // word 1
  bool breaks;
  std::vector<uint32_t> (*words)(uint32_t last);
};

uint32_t at(uint32_t last, int32_t k) {
  return static_cast<uint32_t>(zc::transport::seq_next(static_cast<int32_t>(last), k));
}
constexpr uint32_t kRange = 0x80000000u;

TEST_F(UdtTest, ForgedAcksAndLossReportsAreDroppedOrBreakTheConnection) {
  const Forged cases[] = {
      {"full ack beyond the last sent + 1", kCtlAck, 1, true,
       [](uint32_t l) {
         return std::vector<uint32_t>{at(l, 2), 1000, 1000, 100};
       }},
      {"loss of a number not sent yet", kCtlLossReport, 0, true,
       [](uint32_t l) { return std::vector<uint32_t>{at(l, 1)}; }},
      {"loss range starting after its end", kCtlLossReport, 0, true,
       [](uint32_t l) {
         return std::vector<uint32_t>{l | kRange, at(l, -3)};
       }},
      {"loss range ending beyond the last sent", kCtlLossReport, 0, true,
       [](uint32_t l) {
         return std::vector<uint32_t>{at(l, -3) | kRange, at(l, 1)};
       }},
      {"loss range whose end has the top bit set", kCtlLossReport, 0, true,
       [](uint32_t l) {
         return std::vector<uint32_t>{at(l, -3) | kRange, l | kRange};
       }},
      {"loss range start without its end", kCtlLossReport, 0, true,
       [](uint32_t l) { return std::vector<uint32_t>{at(l, -3) | kRange}; }},
      {"loss of a number already sent", kCtlLossReport, 0, false,
       [](uint32_t l) { return std::vector<uint32_t>{l}; }},
      {"full ack of everything sent", kCtlAck, 1, false,
       [](uint32_t l) {
         return std::vector<uint32_t>{at(l, 1), 1000, 1000, 100};
       }},
      {"full ack with an rtt of INT_MAX", kCtlAck, 1, false,
       [](uint32_t l) {
         return std::vector<uint32_t>{at(l, 1), 0x7FFFFFFF, 1000, 100};
       }},
      {"full ack with rates and window of INT_MAX", kCtlAck, 1, false,
       [](uint32_t l) {
         return std::vector<uint32_t>{at(l, 1), 1000, 1000, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF};
       }},
      {"full ack with a negative rtt and window", kCtlAck, 1, false,
       [](uint32_t l) {
         return std::vector<uint32_t>{at(l, 1), 0x80000000u, 1000, 0xFFFFFFFF};
       }},
      {"full ack whose number has the top bit set", kCtlAck, 1, false,
       [](uint32_t l) {
         return std::vector<uint32_t>{l | kRange, 1000, 1000, 100};
       }},
      {"full ack whose ack sequence has the top bit set", kCtlAck, 0x80000001u, false,
       [](uint32_t l) {
         return std::vector<uint32_t>{at(l, 1), 1000, 1000, 100};
       }},
      {"light ack beyond the last sent + 1", kCtlAck, 0, false,
       [](uint32_t l) { return std::vector<uint32_t>{at(l, 1000)}; }},
      {"light ack with the top bit set", kCtlAck, 0, false,
       [](uint32_t l) { return std::vector<uint32_t>{l | kRange}; }},
      {"ack2 whose ack sequence has the top bit set", kCtlAck2, 0xFFFFFFFF, false,
       [](uint32_t) { return std::vector<uint32_t>{0}; }},
      {"drop request beyond the receive window", kCtlDropRequest, 5, false,
       [](uint32_t l) {
         return std::vector<uint32_t>{l, at(l, 0x3FFFFFF0)};
       }},
      {"drop request with the top bit set", kCtlDropRequest, 0xFFFFFFFF, false,
       [](uint32_t l) {
         return std::vector<uint32_t>{l | kRange, l | kRange};
       }},
      {"congestion warning", kCtlCongestionWarning, 0, false,
       [](uint32_t) { return std::vector<uint32_t>{0}; }},
  };
  for (const Forged& c : cases) {
    SCOPED_TRACE(c.name);
    RelayedPair rp;
    // A second connection on A's port, straight to its peer.
    Pair side = rendezvous_pair(rp.a_port, 0, 0, 0);
    set_int(side.b, UDT_RCVTIMEO, 5000);
    const char hello[4] = {'a', 'b', 'c', 'd'};
    ASSERT_EQ(udt_send(rp.p.a, hello, 4, 0), 4);
    set_int(rp.p.b, UDT_RCVTIMEO, 5000);
    char in[4];
    ASSERT_TRUE(recv_exact(rp.p.b, in, 4));
    const uint32_t last = static_cast<uint32_t>(socket_manager().lookup(rp.p.a)->m_send_seq.load());
    std::vector<uint8_t> packet = control_bytes(c.type, c.info, rp.p.a, {});
    for (uint32_t x : c.words(last))
      for (int i = 3; i >= 0; --i) packet.push_back(static_cast<uint8_t>(x >> (8 * i)));
    rp.relay.inject(Dir::BtoA, packet.data(), packet.size());

    // Nothing is sent on A meanwhile (that would move the last sent number),
    // while the other connection keeps moving data. The next call on A then
    // reports the break, unless the collector (grace 0) was quicker and the
    // socket is gone already.
    std::vector<char> chunk(64 * 1024, 'q'), got(chunk.size());
    SocketState state = CONNECTED;
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(send_all(side.a, chunk.data(), chunk.size()));
      ASSERT_TRUE(recv_exact(side.b, got.data(), got.size()));
    }
    for (int i = 0; i < 300 && state == CONNECTED; ++i) {
      std::this_thread::sleep_for(milliseconds(1));
      state = udt_get_state(rp.p.a);
    }
    const int code = udt_send(rp.p.a, hello, 1, 0) < 0 ? udt_last_error().code() : 0;
    if (c.breaks) {
      EXPECT_NE(state, CONNECTED);
      EXPECT_TRUE(code == 2001 || (code == 5004 && udt_get_state(rp.p.a) != CONNECTED)) << code;
    } else {
      EXPECT_EQ(state, CONNECTED);
      EXPECT_EQ(code, 0);
      ASSERT_TRUE(recv_exact(rp.p.b, in, 1));
    }
    EXPECT_EQ(udt_get_state(side.a), CONNECTED);
    udt_close(side.a);
    udt_close(side.b);
  }
}

// The send buffer takes 8192 packets of 956 bytes while no acknowledgement
// frees any of them, then refuses.
TEST_F(UdtTest, NonBlockingSendFillsTheBufferThenFails6001) {
  RelayedPair rp;
  rp.relay.pause(Dir::BtoA, true);  // B's acknowledgements never reach A
  std::vector<char> big(8 << 20, 'x');
  EXPECT_EQ(udt_send(rp.p.a, big.data(), static_cast<int>(big.size()), 0), 7831552);
  EXPECT_EQ(udt_send(rp.p.a, big.data(), 1, 0), -1);
  EXPECT_EQ(udt_last_error().code(), 6001);
  EXPECT_STREQ(udt_last_error().message(),
               "Non-blocking call failure: no buffer available for sending");
}

}  // namespace
}  // namespace zctest
