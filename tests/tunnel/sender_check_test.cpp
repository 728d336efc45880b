// Tunnel messages from a machine that does not own the tunnel they name: a
// third machine of the account holding its own relay key, or one that forges
// a set-up message through the cloud. Each is dropped with no change to the
// tunnel, its path or its acknowledgements, and no answer goes out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "fake_context.h"
#include "protocol/log_capture.h"
#include "protocol/msg_tunnel.h"

namespace zc::tunnel::test {
namespace {

using protocol::Packet;
using protocol::test::LogCapture;

constexpr uint64_t kVictim = 0x42;
constexpr uint64_t kAttacker = 0x43;

size_t logged(const std::string& text) {
  size_t n = 0;
  for (const auto& l : LogCapture::lines())
    if (l.find(text) != std::string::npos) ++n;
  return n;
}

size_t readable(int fd) {
  char buf[4096];
  size_t n = 0;
  for (ssize_t k; (k = read(fd, buf, sizeof buf)) > 0;) n += static_cast<size_t>(k);
  return n;
}

class SenderCheck : public ::testing::Test {
 protected:
  void make(uint16_t client_type) {
    list_ =
        std::make_unique<CRdpConnectionList>(ctx_, client_type, CRdpConnectionList::Options{false});
    ctx_.list = list_.get();
  }
  ~SenderCheck() override { ctx_.list = nullptr; }

  uint32_t tunnel() const { return static_cast<uint32_t>(local_.ours); }
  // One unacknowledged message of the victim's tunnel in its sending window.
  void one_in_flight() {
    ASSERT_EQ(write(local_.theirs, "abc", 3), 3);
    list_->listen_pass(0);
    ASSERT_EQ(ctx_.take_sent(protocol::CLD_MSG_RDP_DATA).size(), 1u);
  }
  // What is still unacknowledged: a path change re-sends it.
  size_t unacknowledged() {
    ctx_.take_sent();
    list_->on_path_changed(kVictim);
    return ctx_.take_sent(protocol::CLD_MSG_RDP_DATA).size();
  }
  Packet conn(uint16_t type, uint64_t header, uint64_t requester, uint64_t target,
              uint32_t client_socket, uint32_t result = 0) {
    protocol::RdpConn c;
    c.requester = requester;
    c.target = target;
    c.client_socket = client_socket;
    c.result = result;
    return protocol::build_rdp_conn(type, {7, header}, c);
  }

  LogCapture log_;
  FakeContext ctx_;
  LocalPair local_;
  std::unique_ptr<CRdpConnectionList> list_;
};

TEST_F(SenderCheck, RelayedMessagesOfAnotherMachineLeaveTheServerSideTunnelAlone) {
  make(0);
  list_->add_connection(kVictim, tunnel(), 900, 0);
  one_in_flight();
  uint16_t port = 0;
  const int desktop = platform::tcp_listen(CRdpConnectionList::kDesktopServerAddress, 8, &port);
  ASSERT_GE(desktop, 0);
  list_->set_rdp_port(port);

  const std::vector<uint8_t> bytes(100, 'x');
  for (uint32_t seq = 0; seq < 64; ++seq) {
    EXPECT_FALSE(list_->handle_rdp_data(
        protocol::build_rdp_data(tunnel(), FakeContext::kSelf, seq, bytes), kAttacker));
  }
  list_->mark_relayed(tunnel(), kAttacker);
  list_->recv_relayed_ack(protocol::build_rdp_data_ack(tunnel(), FakeContext::kSelf, 1).bytes(),
                          kAttacker);
  // A request naming the victim as requester would open a desktop connection in its name.
  EXPECT_FALSE(list_->handle_rdp_conn_requ(
      conn(protocol::CLD_MSG_RDP_CONN_REQU, kVictim, kVictim, FakeContext::kSelf, 555).bytes(),
      kAttacker));
  // A close in the victim's name, the header claiming the victim.
  const Packet close = protocol::build_rdp_disconn(protocol::CLD_MSG_RDP_DISCONN_REQU, {7, kVictim},
                                                   {FakeContext::kSelf, 0, 900});
  list_->handle_rdp_disconn_requ(close.bytes(), kAttacker);

  list_->listen_pass(0);
  EXPECT_EQ(readable(local_.theirs), 0u) << "attacker's bytes reached the desktop server";
  EXPECT_EQ(list_->size(), 1u);
  EXPECT_EQ(list_->find_local_socket(kVictim, 900), int64_t(tunnel()));
  EXPECT_EQ(ctx_.path(kVictim), 0) << "the path choice moved";
  EXPECT_EQ(ctx_.take_sent(protocol::CLD_MSG_RDP_DATA_ACK).size(), 0u);
  EXPECT_EQ(unacknowledged(), 1u) << "the attacker's acknowledgement was taken";
  EXPECT_EQ(logged("data from machine(0x43)"), 1u) << "one line per kind";
  EXPECT_EQ(logged("ack from machine(0x43)"), 1u);
  EXPECT_EQ(logged("conn_requ from machine(0x43)"), 1u);

  // The owner's own messages go through.
  EXPECT_FALSE(list_->handle_rdp_data(
      protocol::build_rdp_data(tunnel(), FakeContext::kSelf, 0, bytes), kVictim));
  list_->listen_pass(0);
  EXPECT_EQ(readable(local_.theirs), bytes.size());
  EXPECT_EQ(ctx_.path(kVictim), 2);
  list_->recv_relayed_ack(protocol::build_rdp_data_ack(tunnel(), FakeContext::kSelf, 1).bytes(),
                          kVictim);
  EXPECT_EQ(unacknowledged(), 0u);
  const Packet answer = list_->handle_rdp_conn_requ(
      conn(protocol::CLD_MSG_RDP_CONN_REQU, kVictim, kVictim, FakeContext::kSelf, 555).bytes(),
      kVictim);
  ASSERT_TRUE(answer);
  EXPECT_NE(protocol::parse_rdp_conn(answer.bytes())->result, 0u);
  EXPECT_EQ(list_->size(), 2u);
  list_->handle_rdp_disconn_requ(close.bytes(), kVictim);
  EXPECT_EQ(list_->find_local_socket(kVictim, 900), -1);
  platform::tcp_close(desktop);
}

TEST_F(SenderCheck, AnswerFromAnotherMachineDoesNotCompleteAClientSideRequest) {
  make(2);
  list_->add_connection(kVictim, tunnel(), 0, 0);  // asked, not yet answered
  list_->handle_rdp_conn_resp(
      conn(protocol::CLD_MSG_RDP_CONN_RESP, kVictim, FakeContext::kSelf, kVictim, tunnel(), 31)
          .bytes(),
      kAttacker);
  EXPECT_EQ(list_->find_local_socket(kVictim, 31), -1);
  EXPECT_EQ(ctx_.path(kVictim), 0);
  list_->handle_rdp_conn_resp(
      conn(protocol::CLD_MSG_RDP_CONN_RESP, kVictim, FakeContext::kSelf, kVictim, tunnel(), 32)
          .bytes(),
      kVictim);
  EXPECT_EQ(list_->find_local_socket(kVictim, 32), int64_t(tunnel()));
}

// On the cloud socket the header names the sender (the cloud forwards a
// set-up or close only from the machine its header names).
TEST_F(SenderCheck, ForgedSetUpOnTheCloudSocketIsDropped) {
  make(0);
  uint16_t port = 0;
  const int desktop = platform::tcp_listen(CRdpConnectionList::kDesktopServerAddress, 8, &port);
  ASSERT_GE(desktop, 0);
  list_->set_rdp_port(port);
  list_->on_rdp_conn_requ(FakeContext::kCloud, conn(protocol::CLD_MSG_RDP_CONN_REQU, kAttacker,
                                                    kVictim, FakeContext::kSelf, 555));
  EXPECT_EQ(list_->size(), 0u);
  EXPECT_TRUE(ctx_.take_sent().empty());
  EXPECT_EQ(ctx_.path(kVictim), 0);
  list_->on_rdp_conn_requ(FakeContext::kCloud, conn(protocol::CLD_MSG_RDP_CONN_REQU, kVictim,
                                                    kVictim, FakeContext::kSelf, 555));
  EXPECT_EQ(list_->size(), 1u);
  EXPECT_EQ(ctx_.take_sent(protocol::CLD_MSG_RDP_CONN_RESP).size(), 1u);
  // A close from the attacker touches only the attacker's tunnels.
  list_->on_rdp_disconn_requ(
      FakeContext::kCloud,
      protocol::build_rdp_disconn(protocol::CLD_MSG_RDP_DISCONN_REQU, {7, kAttacker},
                                  {FakeContext::kSelf, 0, 555}));
  EXPECT_EQ(list_->size(), 1u);
  platform::tcp_close(desktop);
}

TEST_F(SenderCheck, ForgedAnswerOnTheCloudSocketDoesNotCompleteARequest) {
  make(2);
  list_->add_connection(kVictim, tunnel(), 0, 0);
  list_->on_rdp_conn_resp(FakeContext::kCloud, conn(protocol::CLD_MSG_RDP_CONN_RESP, kAttacker,
                                                    FakeContext::kSelf, kVictim, tunnel(), 31));
  EXPECT_EQ(list_->find_local_socket(kVictim, 31), -1);
  list_->on_rdp_conn_resp(FakeContext::kCloud, conn(protocol::CLD_MSG_RDP_CONN_RESP, kVictim,
                                                    FakeContext::kSelf, kVictim, tunnel(), 32));
  EXPECT_EQ(list_->find_local_socket(kVictim, 32), int64_t(tunnel()));
}

// One peer's requests, or all peers' together, open at most their cap of
// desktop-server connections; the rest are answered as a failed connect.
TEST_F(SenderCheck, DesktopConnectionsStopAtTheirCapsPerMachineAndInAll) {
  make(0);
  uint16_t port = 0;
  const int desktop = platform::tcp_listen(CRdpConnectionList::kDesktopServerAddress, 1024, &port);
  ASSERT_GE(desktop, 0);
  list_->set_rdp_port(port);
  auto ask = [&](uint64_t machine, uint32_t client_socket) {
    const Packet answer = list_->handle_rdp_conn_requ(
        conn(protocol::CLD_MSG_RDP_CONN_REQU, machine, machine, FakeContext::kSelf, client_socket)
            .bytes(),
        machine);
    return answer ? protocol::parse_rdp_conn(answer.bytes())->result : 0xFFFFFFFFu;
  };
  constexpr size_t kPer = CRdpConnectionList::kMaxDesktopPerMachine;
  constexpr size_t kAll = CRdpConnectionList::kMaxDesktopConnections;
  for (uint32_t i = 0; i < kPer; ++i) ASSERT_NE(ask(kVictim, 1000 + i), 0u) << i;
  EXPECT_EQ(ask(kVictim, 5000), 0u) << "one machine went past its own cap";
  EXPECT_EQ(list_->size(), kPer);
  EXPECT_EQ(logged("desktop connection for machine(0x42) refused"), 1u);
  // A repeated request still gets the tunnel it has.
  EXPECT_NE(ask(kVictim, 1000), 0u);
  uint64_t machine = 0x100;
  while (list_->size() < kAll) {
    for (uint32_t i = 0; i < kPer && list_->size() < kAll; ++i)
      ASSERT_NE(ask(machine, 1000 + i), 0u);
    ++machine;
  }
  EXPECT_EQ(ask(machine + 1, 1), 0u) << "the host went past its cap in all";
  EXPECT_EQ(list_->size(), kAll);
  list_->remove_machine(kVictim);
  EXPECT_NE(ask(machine + 1, 1), 0u) << "room freed is taken again";
  platform::tcp_close(desktop);
}

}  // namespace
}  // namespace zc::tunnel::test
