// zelkora-cloud driven over real sockets: a libudt client for the dispatcher
// and the cloud servers, TCP clients for the transfer server.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cloud_process.h"
#include "protocol/msg_ts.h"
#include "protocol/msg_types.h"
#include "ts_client.h"
#include "ts_core.h"
#include "udt_client.h"

namespace zc::testing {
namespace {

using namespace zc::protocol;
using namespace zc::protocol::cloud_side;

// Exercises a running cloud process from the client side, as separate machines would. The fixture
// starts a fresh process with two cloud servers for each test and requires a clean exit
// afterwards. Most tests ask the dispatcher for the server list or take a server address from the
// fixture, log in there, and reuse the user and machine ids from the login answer to address later
// messages. Transfer server tests present those same ids over TCP. Control commands force states
// that a client cannot cause, and the UDT library is set up once around the whole test run.
class UdtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { UDT::startup(); }
  void TearDown() override { UDT::cleanup(); }
};
// The constant exists only so that its initializer registers the environment before main runs the
// tests. GoogleTest takes ownership of the pointer, so nothing here may delete it.
const auto* const kUdtEnv = ::testing::AddGlobalTestEnvironment(new UdtEnvironment);

// Both ids stay 0 when the login failed. The connection lives as long as the session, so a test
// must keep the session in scope while it expects pushes.
struct Session {
  std::unique_ptr<UdtClient> conn = std::make_unique<UdtClient>();
  uint32_t uid = 0;
  uint64_t mid = 0;
};

class CloudE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed start is fatal, so the test body is skipped, but TearDown still runs.
    ASSERT_TRUE(cloud_.start({}, 2));
    ::testing::Test::RecordProperty("startup_ms", static_cast<int>(cloud_.startup_ms()));
  }
  // stop() gives -1 when the process died from a signal, had to be killed or was already reaped,
  // so a crash fails the test even if the body passed.
  void TearDown() override { EXPECT_EQ(cloud_.stop(), 0); }

  // The dispatcher's server list for a password login.
  std::vector<HostPort> servers_from_dispatcher(uint16_t local_port = 0) {
    UdtClient d;
    // The fatal ASSERT macros need a void function, so failures in this helper are recorded and
    // execution goes on. A failed connection ends as an empty list.
    EXPECT_TRUE(d.connect(cloud_.dispatcher().host, cloud_.dispatcher().port, local_port));
    auto r = d.request(cloud_requ(), CLD_MSG_CLOUD_RESP);
    std::vector<HostPort> out;
    if (!r) return out;
    auto rd = reader(*r);
    // The entry count is at offset 24 and entries follow from 26, each 324 bytes long with 16
    // bytes of host text and then the port. Entry 1, for example, has its host at 350 and its port
    // at 366.
    for (size_t i = 0; i < rd.u16(24); ++i) {
      out.push_back({rd.text(26 + 324 * i, 16), rd.u16(26 + 324 * i + 16)});
    }
    return out;
  }
  // Takes the first server of the list, so every session made here is on the same cloud server. On
  // failure it records the error and still returns a session, with ids of 0.
  Session login(const std::string& user, const std::string& pw, uint16_t ct,
                const std::string& finger, const std::string& name, uint16_t local_port = 0) {
    Session s;
    const auto servers = servers_from_dispatcher(local_port);
    EXPECT_FALSE(servers.empty());
    if (servers.empty()) return s;
    // The dispatcher client is already destroyed here, so a fixed local_port can be bound a second
    // time.
    EXPECT_TRUE(s.conn->connect(servers[0].host, servers[0].port, local_port));
    auto r = s.conn->request(login_requ(user, pw, ct, finger, name), CLD_MSG_LOGIN_RESP);
    EXPECT_TRUE(r) << user;
    if (r) {
      s.uid = reader(*r).u32(8);
      s.mid = reader(*r).u64(12);
    }
    return s;
  }

  // GoogleTest builds a new fixture object per test, so used codes, sessions and control settings
  // do not carry over to the next test.
  CloudProcess cloud_;
};

TEST_F(CloudE2e, PasswordLoginIsAnsweredWithIds) {
  const auto servers = servers_from_dispatcher();
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0].host, "127.0.0.1");
  // Compares with the process's own ready line, which shows that the dispatcher lists the servers
  // in the same order.
  EXPECT_EQ(servers[1].port, cloud_.servers()[1].port);
  for (const auto& srv : servers) {
    UdtClient c;
    ASSERT_TRUE(c.connect(srv.host, srv.port));
    auto r = c.request(login_requ("alice", "alice-secret", 1, "fp", "e2e"), CLD_MSG_LOGIN_RESP);
    ASSERT_TRUE(r);
    EXPECT_EQ(reader(*r).u32(8), 1001u);
    // Machine ids handed out by the cloud have the top bit set: 0x8000000000000001 would pass, 1
    // would not.
    EXPECT_NE(reader(*r).u64(12) & 0x8000000000000000ull, 0u);
    // The heartbeat keeps the session and is answered.
    EXPECT_TRUE(c.request(msg(CLD_MSG_HEARTBEAT_REQU, 36), CLD_MSG_HEARTBEAT_RESP));
    c.send(msg(CLD_MSG_LOGOFF_REQU, 20));
    EXPECT_TRUE(c.recv_type(CLD_MSG_LOGOFF_RESP));
  }
}

TEST_F(CloudE2e, WrongPasswordAnswersCode3) {
  UdtClient c;
  // Goes straight to a cloud server, since a login there does not depend on asking the dispatcher
  // first.
  ASSERT_TRUE(c.connect(cloud_.servers()[0].host, cloud_.servers()[0].port));
  auto r = c.request(login_requ("alice", "not-it", 1, "fp", "e2e"), CLD_MSG_ERROR_RESP);
  ASSERT_TRUE(r);
  EXPECT_EQ(reader(*r).u32(20), 3u);
}

// One client shows the code and polls the dispatcher while a logged-in phone approves it. The
// approval hands the polling client the credentials for an ordinary login.
TEST_F(CloudE2e, QrCodeRequestVerificationAndLogin) {
  UdtClient shown;
  ASSERT_TRUE(shown.connect(cloud_.dispatcher().host, cloud_.dispatcher().port));
  auto r = shown.request(get_qrcode_requ(1), CLD_MSG_GET_QRCODE_RESP);
  ASSERT_TRUE(r);
  const uint32_t id = reader(*r).u32(20);
  const std::string code = reader(*r).text(26, 40);
  EXPECT_EQ(reader(*r).u8(24), 1u);
  r = shown.request(qrcode_isverified_requ(id, code), CLD_MSG_QRCODE_ISVERIFIED_RESP);
  ASSERT_TRUE(r);
  // State 2 means approved, so it must not appear before the phone has confirmed.
  EXPECT_NE(reader(*r).u8(20), 2u);

  auto device = login("bob", "bob-secret", 1, "phone", "Bob Phone");
  r = device.conn->request(verify_qrcode_requ(id, code, 1, 1), CLD_MSG_VERIFY_QRCODE_RESP);
  ASSERT_TRUE(r);
  EXPECT_EQ(reader(*r).u8(20), 1u);

  r = shown.request(qrcode_isverified_requ(id, code), CLD_MSG_QRCODE_ISVERIFIED_RESP);
  ASSERT_TRUE(r);
  auto v = reader(*r);
  ASSERT_EQ(v.u8(20), 2u);
  // The two lengths at 21 and 23 describe texts packed from offset 25. With "bob" the user name
  // takes 25 to 27 and the password starts at 28.
  const std::string user(v.bytes(25, v.u16(21)));
  const std::string pw(v.bytes(25 + v.u16(21), v.u16(23)));
  EXPECT_EQ(user, "bob");
  // The dispatcher follows the approved state with the server list, without another request.
  ASSERT_TRUE(shown.recv_type(CLD_MSG_CLOUD_RESP));
  auto s = login(user, pw, 1, "tv", "Bob TV");
  // Getting bob's user id proves that the password from the approval works, which is why its text
  // is not compared.
  EXPECT_EQ(s.uid, 1002u);
}

TEST_F(CloudE2e, ControlVerifiesAPendingQrCode) {
  UdtClient shown;
  ASSERT_TRUE(shown.connect(cloud_.dispatcher().host, cloud_.dispatcher().port));
  auto r = shown.request(get_qrcode_requ(1), CLD_MSG_GET_QRCODE_RESP);
  ASSERT_TRUE(r);
  const uint32_t id = reader(*r).u32(20);
  EXPECT_EQ(cloud_.control("qr-pending"), "ok ids=" + std::to_string(id));
  // Here the control port approves the code on behalf of alice, so no second device has to log in.
  EXPECT_EQ(cloud_.control("verify-qr " + std::to_string(id) + " alice"), "ok");
  // The code text is read from the old answer while the arguments are evaluated, before the
  // assignment replaces r.
  r = shown.request(qrcode_isverified_requ(id, reader(*r).text(26, 40)),
                    CLD_MSG_QRCODE_ISVERIFIED_RESP);
  ASSERT_TRUE(r);
  EXPECT_EQ(reader(*r).u8(20), 2u);
}

TEST_F(CloudE2e, CodeLogin) {
  UdtClient d;
  ASSERT_TRUE(d.connect(cloud_.dispatcher().host, cloud_.dispatcher().port));
  // The dispatcher answers a valid code with the server list and does not use it up, as the cloud
  // server accepts the same code next.
  ASSERT_TRUE(d.request(verify_qrcode_requ(700002, "ALICE-ONE-TIME-2", 0, 0), CLD_MSG_CLOUD_RESP));
  UdtClient s;
  ASSERT_TRUE(s.connect(cloud_.servers()[0].host, cloud_.servers()[0].port));
  auto r = s.request(verify_qrcode_requ(700002, "ALICE-ONE-TIME-2", 0, 0, 1, "k", "Kiosk"),
                     CLD_MSG_LOGIN_RESP);
  ASSERT_TRUE(r);
  EXPECT_EQ(reader(*r).u32(8), 1001u);
  EXPECT_EQ(reader(*r).u16(38), 5u);  // "alice"
  // Used up: a second try is refused with a code other than 3.
  UdtClient again;
  ASSERT_TRUE(again.connect(cloud_.servers()[0].host, cloud_.servers()[0].port));
  r = again.request(verify_qrcode_requ(700002, "ALICE-ONE-TIME-2", 0, 0), CLD_MSG_ERROR_RESP);
  ASSERT_TRUE(r);
  EXPECT_NE(reader(*r).u32(20), 3u);
}

TEST_F(CloudE2e, RemoteIpportPushesToTheOtherMachine) {
  // The server side logs in to the dispatcher and the server from one local port, as the library
  // does.
  UdtClient probe;
  // Connecting once lets the system pick a free local port. The probe must be closed before the
  // login binds that port again.
  ASSERT_TRUE(probe.connect(cloud_.dispatcher().host, cloud_.dispatcher().port));
  const uint16_t server_port = probe.local_port();
  probe.close();
  auto srv = login("alice", "alice-secret", 0, "srv01", "Alice Server", server_port);
  ASSERT_TRUE(srv.conn->request(post_ipport_requ({{"192.168.7.7", server_port}}),
                                CLD_MSG_POST_IPPORT_RESP));
  auto cli = login("alice", "alice-secret", 1, "c1", "Alice Laptop");
  auto r = cli.conn->request(msg(CLD_MSG_SERVER_ID_REQU, 20), CLD_MSG_SERVER_ID_RESP);
  ASSERT_TRUE(r);
  // Only the machine that logged in with client type 0 is listed; the asking laptop is not.
  ASSERT_EQ(reader(*r).u16(20), 1u);
  ASSERT_EQ(reader(*r).u64(22), srv.mid);

  r = cli.conn->request(remote_ipport_requ(srv.mid), CLD_MSG_REMOTE_IPPORT_RESP);
  ASSERT_TRUE(r);
  auto a = reader(*r);
  // The address count is at 87 and entries of 18 bytes follow from 89, host first and port 16
  // bytes later. The second host is therefore at 107.
  ASSERT_EQ(a.u16(87), 2u);
  EXPECT_EQ(a.text(89, 16), "127.0.0.1");  // what the cloud observed, first
  // Holds only because the login used the fixed local port; with a port chosen by the system the
  // observed one would differ.
  EXPECT_EQ(a.u16(105), server_port);
  EXPECT_EQ(a.text(107, 16), "192.168.7.7");

  auto push = srv.conn->recv_type(CLD_MSG_REMOTE_IPPORT_RESP);
  ASSERT_TRUE(push);
  // The server machine gets the same message type, here naming the requester by id and machine
  // name.
  EXPECT_EQ(reader(*push).u64(79), cli.mid);
  EXPECT_EQ(reader(*push).text(29, 50), "Alice Laptop");

  // The control port lists both and can withhold the server's addresses.
  const std::string list = cloud_.control("list");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(list.rfind("ok count=2 ", 0), 0u) << list;
  char id[24];
  std::snprintf(id, sizeof id, "0x%016llx", static_cast<unsigned long long>(srv.mid));
  EXPECT_EQ(cloud_.control(std::string("withhold ") + id + " on"), "ok");
  r = cli.conn->request(remote_ipport_requ(srv.mid), CLD_MSG_REMOTE_IPPORT_RESP);
  ASSERT_TRUE(r);
  // Withheld addresses give a normal answer with a count of 0, not an error.
  EXPECT_EQ(reader(*r).u16(87), 0u);
}

TEST_F(CloudE2e, TunnelMessagesAreForwardedWithinOneAccountOnly) {
  auto srv = login("alice", "alice-secret", 0, "srv01", "Alice Server");
  auto cli = login("alice", "alice-secret", 1, "c1", "Alice Laptop");
  auto bob = login("bob", "bob-secret", 1, "b1", "Bob Laptop");
  const Bytes requ = rdp_conn_requ(cli.uid, cli.mid, srv.mid, 4242);
  ASSERT_TRUE(cli.conn->send(requ));
  auto got = srv.conn->recv_type(CLD_MSG_RDP_CONN_REQU);
  ASSERT_TRUE(got);
  // The whole message is compared, so forwarding must not alter a single byte.
  EXPECT_EQ(*got, requ);
  const Bytes data = rdp_data(4242, cli.mid, 1, std::string(2000, 'd'));
  ASSERT_TRUE(srv.conn->send(data));
  got = cli.conn->recv_type(CLD_MSG_RDP_DATA);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, data);

  // Bob uses valid ids of his own but addresses alice's server, which must see no connection
  // request within 500 ms.
  ASSERT_TRUE(bob.conn->send(rdp_conn_requ(bob.uid, bob.mid, srv.mid, 1)));
  ASSERT_TRUE(bob.conn->send(rdp_data(1, srv.mid, 1, "x")));
  EXPECT_FALSE(srv.conn->recv_type(CLD_MSG_RDP_CONN_REQU, 500));
}

// A transfer-server client that has logged in at the cloud first.
struct TsPeer {
  // The ids from this cloud login are what the TCP connection presents to the transfer server.
  Session cloud;
  TsClient tcp;
};

// The server speaks first: its challenge carries a key, and the answer is a digest of that key and
// the machine id. The login counts only when the echo repeats both ids and the client type; any
// failed step returns false.
bool ts_login(TsClient& c, const HostPort& ts, const Session& s, uint16_t ct) {
  if (!c.connect(ts.host, ts.port)) return false;
  auto ch = c.recv();
  if (!ch) return false;
  auto key = parse_ts_challenge(*ch);
  if (!key) return false;
  TsLogin l;
  l.client_type = ct;
  l.user_id = s.uid;
  l.machine_id = s.mid;
  l.answer = devcloud::login_digest(*key, s.mid);
  if (!c.send(build_ts_login(l))) return false;
  auto echo = c.recv();
  if (!echo) return false;
  auto e = parse_ts_login_echo(*echo);
  return e && e->machine_id == s.mid && e->user_id == s.uid && e->client_type == ct;
}

TEST_F(CloudE2e, TransferServerSetsUpPeersAndRelays) {
  TsPeer cli, srv;
  cli.cloud = login("alice", "alice-secret", 1, "c1", "Alice Laptop");
  srv.cloud = login("alice", "alice-secret", 0, "srv01", "Alice Server");
  auto r =
      cli.cloud.conn->request(u64_requ(CLD_MSG_TRANS_SERVER_REQU, 1), CLD_MSG_TRANS_SERVER_RESP);
  ASSERT_TRUE(r);
  const HostPort ts{reader(*r).text(22, 16), reader(*r).u16(38)};
  EXPECT_EQ(ts.host, cloud_.ts().host);  // where it listens (or --advertise)
  EXPECT_EQ(ts.port, cloud_.ts().port);
  ASSERT_TRUE(ts_login(cli.tcp, ts, cli.cloud, 1));
  ASSERT_TRUE(ts_login(srv.tcp, ts, srv.cloud, 0));

  // The key is sent as 0 because the transfer server assigns it. The other end must receive a
  // nonzero one.
  ASSERT_TRUE(cli.tcp.send(build_ts_peer(TS_MSG_PEER_REQU, cli.cloud.uid, cli.cloud.mid,
                                         {cli.cloud.mid, srv.cloud.mid, 0})));
  auto fwd = srv.tcp.recv();
  ASSERT_TRUE(fwd);
  auto p = parse_ts_peer(*fwd);
  ASSERT_TRUE(p);
  ASSERT_EQ(type_of(*fwd), TS_MSG_PEER_REQU);
  ASSERT_NE(p->key, 0u);
  EXPECT_EQ(p->requester, cli.cloud.mid);
  // Acceptance is the received frame with only its type changed, so key and machine ids go back
  // exactly as they came.
  Bytes resp = *fwd;
  writer(resp).u16(6, TS_MSG_PEER_RESP);
  ASSERT_TRUE(srv.tcp.send(resp));
  auto answer = cli.tcp.recv();
  ASSERT_TRUE(answer);
  ASSERT_EQ(type_of(*answer), TS_MSG_PEER_RESP);
  const uint32_t key = parse_ts_peer(*answer)->key;
  EXPECT_EQ(key, p->key);

  // Relayed both ways by key, keep-alives swallowed.
  ASSERT_TRUE(cli.tcp.send(build_ts_keepalive(cli.cloud.uid)));
  Bytes relayed = rdp_conn_requ(cli.cloud.uid, cli.cloud.mid, srv.cloud.mid, 9);
  writer(relayed).u64(12, key);  // the relay key travels in the machine-id field
  ASSERT_TRUE(cli.tcp.send(relayed));
  auto got = srv.tcp.recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(type_of(*got), CLD_MSG_RDP_CONN_REQU);
  EXPECT_EQ(reader(*got).u64(12), key);
  ASSERT_TRUE(srv.tcp.send(msg(CLD_MSG_SPEED_TEST_RESP, 24, 0, key)));
  got = cli.tcp.recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(type_of(*got), CLD_MSG_SPEED_TEST_RESP);

  // The control port closes the key at both ends.
  EXPECT_NE(cloud_.control("ts-keys").find(std::to_string(key) + "/"), std::string::npos);
  EXPECT_EQ(cloud_.control("ts-close " + std::to_string(key)), "ok");
  for (auto* c : {&cli.tcp, &srv.tcp}) {
    auto closed = c->recv();
    ASSERT_TRUE(closed);
    EXPECT_EQ(parse_ts_peer_close(*closed), key);
  }
}

TEST_F(CloudE2e, TransferServerTellsTheOtherEndWhenASideDisconnects) {
  auto cli_s = login("alice", "alice-secret", 1, "c1", "L");
  auto srv_s = login("alice", "alice-secret", 0, "s1", "S");
  // Held by pointer so that the test can destroy this client while the other one stays connected.
  auto cli = std::make_unique<TsClient>();
  TsClient srv;
  ASSERT_TRUE(ts_login(*cli, cloud_.ts(), cli_s, 1));
  ASSERT_TRUE(ts_login(srv, cloud_.ts(), srv_s, 0));
  ASSERT_TRUE(
      cli->send(build_ts_peer(TS_MSG_PEER_REQU, 1001, cli_s.mid, {cli_s.mid, srv_s.mid, 0})));
  auto fwd = srv.recv();
  ASSERT_TRUE(fwd);
  // The server end never answers the request, so the close notice has to arrive even for a peer
  // setup that is still open.
  const uint32_t key = parse_ts_peer(*fwd)->key;
  cli.reset();
  auto closed = srv.recv();
  ASSERT_TRUE(closed);
  EXPECT_EQ(parse_ts_peer_close(*closed), key);
}

// One machine's burst through its relay key: the server stops reading from
// the sender while the target's queue is full, instead of dropping the target.
TEST_F(CloudE2e, TransferServerSlowsABurstInsteadOfDroppingItsTarget) {
  auto atk_s = login("alice", "alice-secret", 1, "c1", "L");
  auto srv_s = login("alice", "alice-secret", 0, "s1", "S");
  TsClient atk, srv;
  ASSERT_TRUE(ts_login(atk, cloud_.ts(), atk_s, 1));
  ASSERT_TRUE(ts_login(srv, cloud_.ts(), srv_s, 0));
  ASSERT_TRUE(
      atk.send(build_ts_peer(TS_MSG_PEER_REQU, 1001, atk_s.mid, {atk_s.mid, srv_s.mid, 0})));
  auto fwd = srv.recv();
  ASSERT_TRUE(fwd);
  const uint32_t key = parse_ts_peer(*fwd)->key;
  Bytes resp = *fwd;
  writer(resp).u16(6, TS_MSG_PEER_RESP);
  ASSERT_TRUE(srv.send(resp));
  ASSERT_TRUE(atk.recv());

  constexpr int kBurst = 28000;
  Bytes data = rdp_data(1, atk_s.mid, 1, std::string(1900, 'b'));
  writer(data).u64(12, key);
  std::atomic<int> sent{0};
  std::thread burst([&] {
    for (int i = 0; i < kBurst && atk.send_for(data, 15000); ++i) sent.fetch_add(1);
  });
  // The target reads nothing for a while, then everything.
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  int got = 0;
  bool closed = false;
  while (got < kBurst) {
    auto m = srv.recv(5000);
    if (!m) {
      closed = true;
      break;
    }
    if (type_of(*m) == CLD_MSG_RDP_DATA) ++got;
  }
  burst.join();
  EXPECT_FALSE(closed) << "the target was dropped after " << got << " messages";
  EXPECT_EQ(sent.load(), kBurst);
  EXPECT_EQ(got, kBurst);
}

TEST_F(CloudE2e, BadFramesDoNotBringTheCloudDown) {
  // A header that cannot be framed closes that connection only.
  {
    UdtClient c;
    ASSERT_TRUE(c.connect(cloud_.servers()[0].host, cloud_.servers()[0].port));
    Bytes bad = msg(CLD_MSG_LOGIN_REQU, 20);
    // The length field is at offset 2. A length of 5 would end before the type at offset 6.
    writer(bad).u32(2, 5);
    ASSERT_TRUE(c.send(bad));
    EXPECT_FALSE(c.recv(1000));
  }
  // A message cut short, then the connection dropped.
  {
    UdtClient c;
    ASSERT_TRUE(c.connect(cloud_.servers()[0].host, cloud_.servers()[0].port));
    const Bytes full = login_requ("alice", "alice-secret", 1, "f", "n");
    ASSERT_TRUE(c.send_raw(full.data(), 60));
  }
  // A length the cloud refuses to buffer.
  {
    UdtClient c;
    ASSERT_TRUE(c.connect(cloud_.dispatcher().host, cloud_.dispatcher().port));
    Bytes huge = msg(CLD_MSG_CLOUD_REQU, 20);
    writer(huge).u32(2, 0xFFFFFFF0u);
    ASSERT_TRUE(c.send(huge));
    EXPECT_FALSE(c.recv(1000));
  }
  // Transfer server: an oversized frame closes the connection.
  {
    TsClient t;
    ASSERT_TRUE(t.connect(cloud_.ts().host, cloud_.ts().port));
    ASSERT_TRUE(t.recv());  // challenge
    Bytes big = msg(TS_MSG_LOGIN, 20);
    // Declares 4096 bytes but sends 20, so the server has to decide from the header alone.
    writer(big).u32(2, 4096);
    ASSERT_TRUE(t.send(big));
    EXPECT_TRUE(t.closed_by_peer());
  }
  EXPECT_TRUE(cloud_.alive());
  EXPECT_EQ(cloud_.control("ping"), "ok");
  // A full login shows that the cloud still serves clients, beyond merely being alive.
  auto s = login("alice", "alice-secret", 1, "f", "n");
  EXPECT_EQ(s.uid, 1001u);
}

TEST_F(CloudE2e, ControlSilencesAndMakesHandshakesTimeOut) {
  EXPECT_EQ(cloud_.control("silence dispatcher on"), "ok");
  UdtClient d;
  // Silence affects answers only: the connection is still accepted, and the same connection works
  // again once silence is off.
  ASSERT_TRUE(d.connect(cloud_.dispatcher().host, cloud_.dispatcher().port));
  EXPECT_FALSE(d.request(cloud_requ(), CLD_MSG_CLOUD_RESP));
  EXPECT_EQ(cloud_.control("silence dispatcher off"), "ok");
  EXPECT_TRUE(d.request(cloud_requ(), CLD_MSG_CLOUD_RESP));

  EXPECT_EQ(cloud_.control("no-servers on"), "ok");
  auto r = d.request(cloud_requ(), CLD_MSG_CLOUD_RESP);
  ASSERT_TRUE(r);
  EXPECT_EQ(reader(*r).u16(24), 0u);
  EXPECT_EQ(cloud_.control("no-servers off"), "ok");

  // New handshakes are ignored while the established connection goes on.
  EXPECT_EQ(cloud_.control("handshakes dispatcher ignore"), "ok");
  UdtClient late;
  EXPECT_FALSE(late.connect(cloud_.dispatcher().host, cloud_.dispatcher().port));
  EXPECT_TRUE(d.request(cloud_requ(), CLD_MSG_CLOUD_RESP));
  EXPECT_EQ(cloud_.control("handshakes dispatcher accept"), "ok");
  EXPECT_TRUE(late.connect(cloud_.dispatcher().host, cloud_.dispatcher().port));
}

TEST_F(CloudE2e, ControlPushesErrorsAndClosesConnections) {
  auto s = login("alice", "alice-secret", 1, "c1", "L");
  char id[24];
  std::snprintf(id, sizeof id, "0x%016llx", static_cast<unsigned long long>(s.mid));
  // The arguments after the id are the code, user id and machine id, read back below at offsets
  // 20, 8 and 12.
  EXPECT_EQ(cloud_.control(std::string("error ") + id + " 19 77 0x5"), "ok");
  auto r = s.conn->recv_type(CLD_MSG_ERROR_RESP);
  ASSERT_TRUE(r);
  EXPECT_EQ(reader(*r).u32(20), 19u);
  EXPECT_EQ(reader(*r).u32(8), 77u);
  EXPECT_EQ(reader(*r).u64(12), 5u);

  // A second login of the same machine pushes code 4 to the first.
  auto again = login("alice", "alice-secret", 1, "c1", "L");
  r = s.conn->recv_type(CLD_MSG_ERROR_RESP);
  ASSERT_TRUE(r);
  EXPECT_EQ(reader(*r).u32(20), 4u);

  // The id is from the first login, yet it must close the second connection, because the same
  // machine keeps its id.
  EXPECT_EQ(cloud_.control(std::string("close ") + id), "ok");
  bool broken = false;
  // The close reaches the client asynchronously, so this polls for up to 50 times 100 ms, 5
  // seconds.
  for (int i = 0; i < 50 && !broken; ++i) {
    broken = !again.conn->connected();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(broken);
}

TEST_F(CloudE2e, ServesSeveralClientsAtOnce) {
  constexpr int kClients = 8;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    // The index is copied because the loop changes it; the other captures are references that stay
    // valid until the joins below.
    threads.emplace_back([&, i] {
      UdtClient c;
      if (!c.connect(cloud_.servers()[i % 2].host, cloud_.servers()[i % 2].port)) return;
      // Even indexes log in as alice on server 0, odd ones as bob on server 1. The fingers f0 to
      // f7 differ, so no login replaces another as the same machine.
      auto r = c.request(login_requ(i % 2 ? "bob" : "alice", i % 2 ? "bob-secret" : "alice-secret",
                                    1, "f" + std::to_string(i), "many"),
                         CLD_MSG_LOGIN_RESP);
      if (!r) return;
      for (int k = 0; k < 20; ++k) {
        if (!c.request(msg(CLD_MSG_CHECK_APPLIST_REQU, 22), CLD_MSG_CHECK_APPLIST_RESP)) return;
      }
      // Reached only after all 20 rounds were answered; an early return leaves the client
      // uncounted.
      ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, kClients);
}

}  // namespace
}  // namespace zc::testing
