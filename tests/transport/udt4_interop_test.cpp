// Our packets, handshake records and channel against the reference UDT4
// library as a listening peer: a regular connect, data both ways, ACK, ACK2
// and shutdown, driven packet by packet through CUdpChannel.
#include <gtest/gtest.h>
#include <udt/udt.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "raw_udp.h"
#include "transport/handshake.h"
#include "transport/peer_ip.h"
#include "transport/seq_numbers.h"
#include "transport/udp_channel.h"

#if defined(__SANITIZE_THREAD__)
// The reference library is not built with ThreadSanitizer: its own threads'
// accesses would look like races.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
  return "called_from_lib:libudt.so\nrace:libudt.so\n";
}
#endif

namespace zc::transport {
namespace {

using test::loopback;
using test::sa;

constexpr int32_t kOwnId = 0x01234567;
constexpr int32_t kIsn = 123456;

struct Udt4Peer : ::testing::Test {
  void SetUp() override {
    UDT::startup();
    listener = UDT::socket(AF_INET, SOCK_STREAM, 0);
    bool async = false;
    UDT::setsockopt(listener, 0, UDT_RCVSYN, &async, sizeof(async));
    sockaddr_in a = loopback();
    ASSERT_NE(UDT::bind(listener, sa(a), sizeof(a)), UDT::ERROR);
    int len = sizeof(server);
    UDT::getsockname(listener, reinterpret_cast<sockaddr*>(&server), &len);
    ASSERT_NE(UDT::listen(listener, 1), UDT::ERROR);
    sockaddr_in own = loopback();
    channel.open(sa(own));
    channel.local_address(reinterpret_cast<sockaddr*>(&self));
  }
  void TearDown() override {
    if (accepted != UDT::INVALID_SOCK) UDT::close(accepted);
    UDT::close(listener);
    UDT::cleanup();
  }

  // The next control packet of `type` (or data packet when type < 0) from the
  // peer, within two seconds; false when none came.
  bool next(CUdtPacket& p, int type) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < end) {
      p.set_payload(buf, sizeof(buf));
      sockaddr_in from{};
      if (channel.recvfrom(reinterpret_cast<sockaddr*>(&from), p) < 0) continue;
      if (!same_address(sa(from), sa(server), AF_INET)) continue;
      if (type < 0 ? p.flag() == 0 : (p.flag() == 1 && p.type() == type)) return true;
    }
    return false;
  }

  void send_handshake(const CHandshakeRecord& hs) {
    char out[48];
    int size = sizeof(out);
    ASSERT_EQ(hs.serialize(out, size), 0);
    CUdtPacket p;
    p.pack(kCtlHandshake, nullptr, out, size);
    p.set_id(0);
    ASSERT_EQ(channel.sendto(sa(server), p), 16 + 48);
  }

  UDTSOCKET listener = UDT::INVALID_SOCK;
  UDTSOCKET accepted = UDT::INVALID_SOCK;
  sockaddr_in server{}, self{};
  CUdpChannel channel;
  char buf[1500] = {};
};

TEST_F(Udt4Peer, RegularConnectDataAckAndShutdown) {
  // Request type 1: the listener answers with its cookie.
  CHandshakeRecord req;
  req.m_version = 4;
  req.m_sock_type = 1;
  req.m_isn = kIsn;
  req.m_mss = 1000;
  req.m_flow_window = 8192;
  req.m_req_type = CHandshakeRecord::kRegularRequest;
  req.m_socket_id = kOwnId;
  ip_to_words(sa(server), req.m_peer_ip, AF_INET);
  send_handshake(req);
  CUdtPacket p;
  ASSERT_TRUE(next(p, kCtlHandshake));
  CHandshakeRecord answer;
  ASSERT_EQ(answer.deserialize(p.payload(), p.length()), 0);
  EXPECT_EQ(answer.m_req_type, 1);
  EXPECT_EQ(p.id(), kOwnId);

  // Request type -1 with the cookie echoed: the listener creates the connection.
  req.m_req_type = CHandshakeRecord::kResponse;
  req.m_cookie = answer.m_cookie;
  send_handshake(req);
  CHandshakeRecord resp;
  do {
    ASSERT_TRUE(next(p, kCtlHandshake));
    ASSERT_EQ(resp.deserialize(p.payload(), p.length()), 0);
  } while (resp.m_req_type == 1);
  EXPECT_EQ(resp.m_req_type, -1);
  EXPECT_EQ(resp.m_isn, kIsn);  // the peer echoes our initial sequence number
  EXPECT_EQ(resp.m_mss, 1000);
  EXPECT_GT(resp.m_socket_id, 0);
  EXPECT_EQ(p.id(), kOwnId);
  // Field 8: the address the peer sees us at.
  sockaddr_in seen{};
  words_to_ip(reinterpret_cast<sockaddr*>(&seen), resp.m_peer_ip, AF_INET);
  char ip[16];
  EXPECT_STREQ(format_ipv4(reinterpret_cast<sockaddr*>(&seen), ip), "127.0.0.1");
  const int32_t peer_id = resp.m_socket_id;

  for (int i = 0; i < 300 && accepted == UDT::INVALID_SOCK; ++i) {
    accepted = UDT::accept(listener, nullptr, nullptr);
    if (accepted == UDT::INVALID_SOCK) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(accepted, UDT::INVALID_SOCK);
  bool blocking = true;  // the listener's non-blocking mode was inherited
  UDT::setsockopt(accepted, 0, UDT_RCVSYN, &blocking, sizeof(blocking));
  int timeout_ms = 3000;
  UDT::setsockopt(accepted, 0, UDT_RCVTIMEO, &timeout_ms, sizeof(timeout_ms));

  // One data packet, the only one of message 1.
  char hello[] = {'h', 'e', 'l', 'l', 'o'};
  CUdtPacket data;
  data.set_seq_no(kIsn);
  data.set_msg_word(kMsgFirst | kMsgLast | 1);
  data.set_timestamp(100);
  data.set_id(peer_id);
  data.set_payload(hello, sizeof(hello));
  ASSERT_EQ(channel.sendto(sa(server), data), 16 + 5);
  char got[16] = {};
  ASSERT_EQ(UDT::recv(accepted, got, sizeof(got), 0), 5) << UDT::getlasterror_desc();
  EXPECT_EQ(std::string(got, 5), "hello");

  // The peer acknowledges it with a full ACK; we confirm with ACK2.
  ASSERT_TRUE(next(p, kCtlAck));
  ASSERT_GE(p.length(), 16);
  int32_t acked;
  std::memcpy(&acked, p.payload(), 4);
  EXPECT_EQ(acked, seq_next(kIsn));
  EXPECT_EQ(p.id(), kOwnId);
  CUdtPacket ack2;
  const int32_t ack_no = p.ack_seq_no();
  ack2.pack(kCtlAck2, &ack_no);
  ack2.set_id(peer_id);
  EXPECT_EQ(channel.sendto(sa(server), ack2), 20);

  // Data the other way: one whole message for our socket id.
  ASSERT_EQ(UDT::send(accepted, "world!", 6, 0), 6);
  ASSERT_TRUE(next(p, -1));
  EXPECT_EQ(p.length(), 6);
  EXPECT_EQ(std::string(p.payload(), 6), "world!");
  EXPECT_EQ(p.msg_boundary(), 3);
  EXPECT_EQ(p.msg_no(), 1);
  EXPECT_EQ(p.id(), kOwnId);
  EXPECT_GE(p.seq_no(), 0);

  // A keep-alive is taken quietly, a shutdown ends the connection.
  CUdtPacket ctl;
  ctl.pack(kCtlKeepAlive);
  ctl.set_id(peer_id);
  EXPECT_EQ(channel.sendto(sa(server), ctl), 20);
  ctl.pack(kCtlShutdown);
  EXPECT_EQ(channel.sendto(sa(server), ctl), 20);
  EXPECT_EQ(UDT::recv(accepted, got, sizeof(got), 0), UDT::ERROR);
  EXPECT_EQ(UDT::getlasterror_code(), UDT::ERRORINFO::ECONNLOST);
}

}  // namespace
}  // namespace zc::transport
