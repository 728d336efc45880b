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
#include "transport/seq_numbers.h"
#include "transport/socket_manager.h"

namespace zctest {
namespace {

using std::chrono::milliseconds;

TEST_F(UdtTest, LossyReorderingPathDelivers64MiBIntact) {
  constexpr uint64_t kBytes = 64ull << 20;
  zc::transport::CCCFactory<FixedRate> fixed;
  RelayedPair rp(0.05, 0.05, 7, &fixed);
  std::thread sender([&] {
    zc::tools::StreamGenerator gen(3);
    std::vector<char> buf(1 << 20);
    for (uint64_t sent = 0; sent < kBytes; sent += buf.size()) {
      gen.fill(buf.data(), buf.size());
      if (!send_all(rp.p.a, buf.data(), buf.size(), std::chrono::seconds(120))) return;
    }
  });
  set_int(rp.p.b, UDT_RCVTIMEO, 20000);
  zc::tools::Crc32c got, want;
  zc::tools::StreamGenerator gen(3);
  std::vector<char> buf(1 << 20), ref(1 << 20);
  uint64_t received = 0;
  while (received < kBytes) {
    const int n = udt_recv(rp.p.b, buf.data(), static_cast<int>(buf.size()), 0);
    if (n <= 0) break;
    got.update(buf.data(), static_cast<size_t>(n));
    received += static_cast<uint64_t>(n);
  }
  sender.join();
  for (uint64_t done = 0; done < kBytes; done += ref.size()) {
    gen.fill(ref.data(), ref.size());
    want.update(ref.data(), ref.size());
  }
  EXPECT_EQ(received, kBytes);
  EXPECT_EQ(got.value(), want.value());
  EXPECT_GT(rp.relay.dropped(Dir::AtoB), 0u);
  EXPECT_GT(rp.relay.dropped(Dir::BtoA), 0u);
}

// Forged control packets to A, from B's side of the relay with A's id. The
// sequence numbers are relative to the last one A sent.
struct Violation {
  const char* name;
  int type;
  bool breaks;
  std::vector<int32_t> offsets;  // payload words: last sent + offset
  std::vector<bool> range_start;
};

TEST_F(UdtTest, ProtocolViolationsInAcksAndLossReportsBreakTheConnection) {
  const Violation cases[] = {
      {"full ack beyond the last sent + 1", kCtlAck, true, {2, 0, 0, 0}, {}},
      {"loss of a number not sent yet", kCtlLossReport, true, {1}, {}},
      {"loss range starting after its end", kCtlLossReport, true, {0, -3}, {true}},
      {"loss range ending beyond the last sent", kCtlLossReport, true, {-3, 1}, {true}},
      {"loss of a number already sent", kCtlLossReport, false, {0}, {}},
      {"full ack of everything sent", kCtlAck, false, {1, 0, 0, 0}, {}},
  };
  for (const Violation& c : cases) {
    SCOPED_TRACE(c.name);
    RelayedPair rp;
    const char hello[4] = {'a', 'b', 'c', 'd'};
    ASSERT_EQ(udt_send(rp.p.a, hello, 4, 0), 4);
    set_int(rp.p.b, UDT_RCVTIMEO, 5000);
    char in[4];
    ASSERT_TRUE(recv_exact(rp.p.b, in, 4));
    CUDT* a = socket_manager().lookup(rp.p.a);
    ASSERT_NE(a, nullptr);
    const int32_t last = a->m_send_seq.load();
    std::vector<uint32_t> words;
    for (size_t i = 0; i < c.offsets.size(); ++i) {
      uint32_t w = static_cast<uint32_t>(zc::transport::seq_next(last, c.offsets[i]));
      if (c.type == kCtlAck && i > 0) w = i == 3 ? 100 : 1000;  // rtt, variance, window
      if (i < c.range_start.size() && c.range_start[i]) w |= 0x80000000u;
      words.push_back(w);
    }
    std::vector<uint8_t> packet = control_bytes(c.type, 1, rp.p.a, {});
    for (uint32_t x : words)
      for (int i = 3; i >= 0; --i) packet.push_back(static_cast<uint8_t>(x >> (8 * i)));
    rp.relay.inject(Dir::BtoA, packet.data(), packet.size());

    // Nothing is sent meanwhile (that would move the last sent number). The
    // next call then reports the break, unless the collector (grace 0) was
    // quicker and the socket is gone already.
    SocketState state = CONNECTED;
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
    }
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
