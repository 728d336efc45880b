// A third machine of the account against a tunnel between two others: with
// its own valid cloud login and relay key it sends data, acknowledgements, a
// set-up in the client's name and closes, through the transfer server and
// through the cloud. The victim tunnel carries its own bytes unchanged and
// nothing of the attacker's reaches the desktop client or server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "e2e/relay_fixture.h"
#include "e2e/ts_client.h"
#include "e2e/udt_client.h"
#include "protocol/msg_ts.h"
#include "protocol/msg_types.h"
#include "ts_core.h"

namespace zc::testing {
namespace {

using namespace zc::protocol;

class UdtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { UDT::startup(); }
  void TearDown() override { UDT::cleanup(); }
};
const auto* const kUdtEnv = ::testing::AddGlobalTestEnvironment(new UdtEnvironment);

uint64_t id_of(const std::string& hex) { return std::stoull(hex, nullptr, 16); }

class RelayAttack : public RelayE2E {
 protected:
  // The attacker's cloud login: the dispatcher, then the first cloud server.
  bool cloud_login() {
    UdtClient d;
    if (!d.connect(cloud_.dispatcher().host, cloud_.dispatcher().port)) return false;
    auto r = d.request(cloud_requ(), CLD_MSG_CLOUD_RESP);
    if (!r || reader(*r).u16(24) == 0) return false;
    if (!atk_.connect(reader(*r).text(26, 16), reader(*r).u16(42))) return false;
    auto l = atk_.request(login_requ("alice", "alice-secret", 1, "atk01", "Attacker"),
                          CLD_MSG_LOGIN_RESP);
    if (!l) return false;
    uid_ = reader(*l).u32(8);
    mid_ = reader(*l).u64(12);
    return mid_ != 0;
  }
  bool ts_login() {
    if (!ts_.connect(cloud_.ts().host, cloud_.ts().port)) return false;
    auto ch = ts_.recv();
    const auto key = ch ? parse_ts_challenge(*ch) : std::nullopt;
    if (!key) return false;
    TsLogin l;
    l.client_type = 1;
    l.user_id = uid_;
    l.machine_id = mid_;
    l.answer = devcloud::login_digest(*key, mid_);
    if (!ts_.send(build_ts_login(l))) return false;
    auto echo = ts_.recv();
    return echo && parse_ts_login_echo(*echo);
  }
  // A relay key of the attacker's own to `target`; 0 when none came.
  uint32_t relay_key(uint64_t requester, uint64_t target) {
    if (!ts_.send(build_ts_peer(TS_MSG_PEER_REQU, uid_, mid_, {requester, target, 0}))) return 0;
    for (int i = 0; i < 10; ++i) {
      auto m = ts_.recv(500);
      if (!m) continue;
      if (type_of(*m) == TS_MSG_PEER_RESP) return parse_ts_peer(*m)->key;
    }
    return 0;
  }

  UdtClient atk_;
  TsClient ts_;
  uint32_t uid_ = 0;
  uint64_t mid_ = 0;
};

TEST_F(RelayAttack, AThirdMachineCannotReachIntoAnotherMachinesTunnel) {
  const std::string echo_port = start_echo();
  ASSERT_FALSE(echo_port.empty());
  HostProcess server, client;
  auto server_args = host_args(dir_.path() + "/srv", 0, "srv01", "Server");
  server_args.insert(server_args.end(),
                     {"--rdp-port", echo_port, "--trans-server", "1", "--debug", "1"});
  start_logged_in(server, server_args);
  const std::string srv = machine_id("srv01");
  ASSERT_FALSE(srv.empty());
  ASSERT_EQ(cloud_.control("withhold " + srv + " on").rfind("ok", 0), 0u);
  auto client_args = host_args(dir_.path() + "/cli", 2, "cli01", "Client");
  client_args.insert(client_args.end(), {"--trans-server", "1"});
  start_logged_in(client, client_args);
  const std::string cli = machine_id("cli01");
  ASSERT_FALSE(cli.empty());
  ASSERT_EQ(cloud_.control("withhold " + cli + " on").rfind("ok", 0), 0u);
  ASSERT_TRUE(wait_key_ready(client, server)) << cloud_.control("ts-keys");

  ASSERT_TRUE(cloud_login());
  ASSERT_TRUE(ts_login());
  const uint64_t srv_id = id_of(srv), cli_id = id_of(cli);
  // A key in the client's name is refused; one of its own is not.
  EXPECT_EQ(relay_key(cli_id, srv_id), 0u);
  const uint32_t key = relay_key(mid_, srv_id);
  ASSERT_NE(key, 0u) << cloud_.control("ts-keys");

  client.send("open-desktop " + srv);
  const auto desktop = client.wait_for("event=desktop", kWaitMs);
  ASSERT_TRUE(desktop) << client.all_output();
  const std::string port = fields_of(*desktop).at("port");

  // While the tunnel runs: data and acknowledgements for every likely tunnel
  // id (a small socket number) and sequence number, set-ups naming the
  // client, and closes, through the relay key and through the cloud.
  std::atomic<bool> stop{false};
  std::atomic<long> sent{0};
  std::thread attacker([&] {
    const std::string junk(64, 'A');
    for (int sweep = 0; sweep < 4 && !stop; ++sweep) {
      for (uint32_t tunnel = 3; tunnel < 64 && !stop; ++tunnel) {
        for (uint32_t seq = 0; seq < 1024 && !stop; seq += 1) {
          Bytes d = rdp_data(tunnel, srv_id, seq, junk);
          writer(d).u64(12, key);
          if (!ts_.send_for(d, 5000)) return;
          ++sent;
        }
        for (uint32_t next : {16u, 64u, 256u}) {
          Bytes ack = msg(CLD_MSG_RDP_DATA_ACK, 24, tunnel, key);
          writer(ack).u32(20, next);
          ts_.send_for(ack, 5000);
        }
        Bytes requ = rdp_conn_requ(uid_, cli_id, srv_id, 60000 + tunnel);
        writer(requ).u64(12, key);
        ts_.send_for(requ, 5000);
        // Through the cloud the header must name the attacker itself.
        atk_.send(rdp_conn_requ(uid_, mid_, srv_id, 61000 + tunnel));
        Bytes forged = rdp_conn_requ(uid_, mid_, srv_id, 62000 + tunnel);
        writer(forged).u64(20, cli_id);
        atk_.send(forged);
        Bytes close = msg(CLD_MSG_RDP_DISCONN_REQU, 36, uid_, key);
        writer(close).u64(20, srv_id);
        writer(close).u32(32, tunnel);
        ts_.send_for(close, 5000);
        Bytes cloud_close = msg(CLD_MSG_RDP_DISCONN_REQU, 36, uid_, mid_);
        writer(cloud_close).u64(20, srv_id);
        writer(cloud_close).u32(32, tunnel);
        atk_.send(cloud_close);
      }
    }
  });
  ToolProcess probe;
  ASSERT_TRUE(probe.start(ZC_PROBE_BIN, {"--port", port, "--bytes", std::to_string(1 << 20),
                                         "--pings", "400", "--timeout", "60"}));
  const int rc = probe.wait_exit(120000, [&] {
    server.drain(5);
    client.drain(5);
  });
  stop = true;
  attacker.join();
  const std::string result = probe.lines().empty() ? "" : probe.lines().back();
  std::printf("attacked tunnel: %s (attacker sent %ld data messages)\n", result.c_str(),
              sent.load());
  EXPECT_GT(sent.load(), 1000);
  EXPECT_EQ(rc, 0) << result;
  auto f = fields_of(result);
  EXPECT_EQ(f["result"], "ok");
  EXPECT_EQ(f["crc_sent"], f["crc_received"]);
  EXPECT_EQ(f["bytes_received"], std::to_string(1 << 20));
  server.drain(200);
  // Only the client's own tunnel was opened in its name.
  EXPECT_EQ(lines_with(server, "[New Rdp Connection]", cli), 1u);
  EXPECT_GT(count_containing(server, "refused, not its sender"), 0u);
  if (::testing::Test::HasFailure())
    std::fprintf(stderr, "---- server\n%s", server.all_output().c_str());
  EXPECT_EQ(client.quit(), 0);
  EXPECT_EQ(server.quit(), 0);
}

}  // namespace
}  // namespace zc::testing
