/*
 * Drives a CloudCore with client messages and checks the bytes it sends back. A test opens or logs
 * in connections through the fixture, hands a request to req and reads reply fields at byte
 * offsets; what the core pushes to another connection waits until collect is called for that one.
 * Some tests also call the core directly, to disable an account, move time on or steer a machine.
 * The last test swaps the core above a kept state store to imitate a restart.
 */
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "cloud_errors.h"
#include "core_fixture.h"
#include "protocol/msg_cloud_answers.h"

namespace zc::testing {
namespace {

using namespace zc::protocol;
using namespace zc::protocol::cloud_side;
using cloud_side::AddressEntry;  // the cloud side's record, not the catalogue's
using devcloud::Role;

// Set in the machine id of a login with type 1 and clear for type 0, so the id alone tells the two
// sides apart.
constexpr uint64_t kClientBit = 0x8000000000000000ull;

// The answer holds seven 16-bit lengths at offsets 28 to 40 and packs the strings from 42. Product
// "P" takes 1 byte and the mail address 17, so the message is 42 + 1 + 17 = 60 bytes. The lengths
// at 38 and 40 are for user name and password and stay zero after a password login.
TEST_F(CoreTest, PasswordLoginAnswersIdsAndUserInfoWithoutCredentials) {
  const auto c = open(Role::kServer);
  auto r = req(c, login_requ("alice", "alice-secret", 1, "fp1", "laptop"));
  ASSERT_EQ(r.size(), 1u);
  ASSERT_EQ(type_of(r[0]), CLD_MSG_LOGIN_RESP);
  auto rd = reader(r[0]);
  EXPECT_EQ(rd.u32(8), 1001u);
  const uint64_t mid = rd.u64(12);
  EXPECT_NE(mid & kClientBit, 0u);
  EXPECT_EQ(rd.u16(28), 1u);  // product "P"
  EXPECT_EQ(rd.u16(36), std::string("alice@example.com").size());
  EXPECT_EQ(rd.u16(38), 0u);
  EXPECT_EQ(rd.u16(40), 0u);
  EXPECT_EQ(rd.size(), 42u + 1 + 17);

  // Stable per identity; a server-side machine has the top bit clear.
  EXPECT_EQ(login("alice", "alice-secret", 1, "fp1", "laptop").mid, mid);
  EXPECT_NE(login("alice", "alice-secret", 1, "fp2", "laptop").mid, mid);
  EXPECT_EQ(login("alice", "alice-secret", 0, "fp1", "laptop").mid & kClientBit, 0u);
}

// An unknown user gets the same code as a wrong password, so the reply does not tell the two
// apart.
TEST_F(CoreTest, RefusedLogins) {
  struct Case {
    const char* user;
    const char* pw;
    uint32_t code;
  } cases[] = {{"alice", "wrong", devcloud::kErrWrongPassword},
               {"alice", "", devcloud::kErrWrongPassword},
               {"nobody", "alice-secret", devcloud::kErrWrongPassword},
               {"bob", "alice-secret", devcloud::kErrWrongPassword}};
  for (const auto& k : cases) {
    const auto c = open(Role::kServer);
    auto r = req(c, login_requ(k.user, k.pw, 1, "f", "n"));
    ASSERT_EQ(r.size(), 1u) << k.user;
    EXPECT_EQ(error_code(r[0]), k.code) << k.user << "/" << k.pw;
  }
  // The password sent next is right, so the refusal can only come from the disabled state.
  ASSERT_TRUE(core_->set_disabled("bob", true));
  auto r = req(open(Role::kServer), login_requ("bob", "bob-secret", 1, "f", "n"));
  EXPECT_EQ(error_code(r.at(0)), devcloud::kErrAccountDisabled);
}

// Both logins use the fixture's default fingerprint and host name, so they count as one machine.
// The second login's req already drains the push from the core; it waits in pending_ until collect
// asks for the first connection.
TEST_F(CoreTest, SecondLoginOfTheSameMachinePushesCode4ToTheFirst) {
  auto first = login("alice", "alice-secret", 1);
  auto second = login("alice", "alice-secret", 1);
  EXPECT_EQ(first.mid, second.mid);
  auto pushed = collect(first.conn);
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(error_code(pushed[0]), devcloud::kErrLoggedInElsewhere);
  // The first connection is no longer logged in.
  auto r = req(first.conn, msg(CLD_MSG_SERVER_ID_REQU, 20));
  EXPECT_EQ(error_code(r.at(0)), devcloud::kErrNotLoggedIn);
}

// The polled state at offset 20 is 1 while pending, 2 once verified and 0 after use. The
// dispatcher connection requests and polls the code, while a device logged in at a server confirms
// it.
TEST_F(CoreTest, QrCodeRequestVerificationAndLogin) {
  const auto d = open(Role::kDispatcher);
  auto r = req(d, get_qrcode_requ(1));
  ASSERT_EQ(r.size(), 1u);
  ASSERT_EQ(type_of(r[0]), CLD_MSG_GET_QRCODE_RESP);
  const uint32_t id = reader(r[0]).u32(20);
  EXPECT_EQ(reader(r[0]).u8(24), 1u);
  const std::string code = reader(r[0]).text(26, 40);
  EXPECT_EQ(code.size(), 40u);

  r = req(d, qrcode_isverified_requ(id, code));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(reader(r[0]).u8(20), 1u);  // pending

  // A wrong code does not verify; the right one from a logged-in device does.
  auto dev = login("alice", "alice-secret", 1);
  r = req(dev.conn, verify_qrcode_requ(id, "WRONG", 1, 1));
  EXPECT_EQ(reader(r.at(0)).u8(20), 0u);
  r = req(dev.conn, verify_qrcode_requ(id, code, 1, 1));
  ASSERT_EQ(type_of(r.at(0)), CLD_MSG_VERIFY_QRCODE_RESP);
  EXPECT_EQ(reader(r[0]).u8(20), 1u);

  r = req(d, qrcode_isverified_requ(id, code));
  ASSERT_EQ(r.size(), 2u);
  // Lengths at 21 and 23 precede the strings at 25. For alice they are 5 and 12, so the name fills
  // 25 to 29 and the password starts at 30.
  auto v = reader(r[0]);
  EXPECT_EQ(v.u8(20), 2u);
  EXPECT_EQ(std::string(v.bytes(25, v.u16(21))), "alice");
  EXPECT_EQ(std::string(v.bytes(25 + v.u16(21), v.u16(23))), "alice-secret");
  ASSERT_EQ(type_of(r[1]), CLD_MSG_CLOUD_RESP);
  EXPECT_EQ(reader(r[1]).u16(24), 2u);

  // Used once.
  r = req(d, qrcode_isverified_requ(id, code));
  EXPECT_EQ(reader(r.at(0)).u8(20), 0u);
}

TEST_F(CoreTest, GetQrcodeAtAServerEchoesByteZero) {
  auto dev = login("alice", "alice-secret", 1);
  auto r = req(dev.conn, get_qrcode_requ(0));
  ASSERT_EQ(type_of(r.at(0)), CLD_MSG_GET_QRCODE_RESP);
  EXPECT_EQ(reader(r[0]).u8(24), 0u);
}

// A dispatcher accepts the code without spending it, so asking twice gives a cloud answer twice. A
// server logs the device in and spends it.
TEST_F(CoreTest, CodeLoginIsConsumedAtTheServerOnly) {
  const auto d = open(Role::kDispatcher);
  for (int i = 0; i < 2; ++i) {
    auto r = req(d, verify_qrcode_requ(700001, "ALICE-ONE-TIME-1", 0, 0));
    ASSERT_EQ(type_of(r.at(0)), CLD_MSG_CLOUD_RESP);
  }
  const auto s = open(Role::kServer);
  auto r = req(s, verify_qrcode_requ(700001, "ALICE-ONE-TIME-1", 0, 0, 1, "fp", "tablet"));
  ASSERT_EQ(type_of(r.at(0)), CLD_MSG_LOGIN_RESP);
  auto rd = reader(r[0]);
  EXPECT_EQ(rd.u32(8), 1001u);
  // Name and password come after five other strings, so those lengths must be added up first. With
  // just product and mail address filled, this gives 42 + 1 + 17 = 60: the name is at 60 and the
  // password at 65.
  size_t off = 42;
  for (int i = 0; i < 5; ++i) off += rd.u16(28 + 2 * i);
  EXPECT_EQ(std::string(rd.bytes(off, rd.u16(38))), "alice");
  EXPECT_EQ(std::string(rd.bytes(off + rd.u16(38), rd.u16(40))), "alice-secret");

  // In turn: the code just used, a wrong text and a wrong id. Id and text must both match, and the
  // code must be unspent.
  for (const auto& bad : {verify_qrcode_requ(700001, "ALICE-ONE-TIME-1", 0, 0),
                          verify_qrcode_requ(700001, "ALICE-ONE-TIME-X", 0, 0),
                          verify_qrcode_requ(12, "ALICE-ONE-TIME-1", 0, 0)}) {
    r = req(open(Role::kServer), bad);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(error_code(r[0]), devcloud::kErrBadCode);
  }
}

TEST_F(CoreTest, RemoteIpportAnswersTheAskerAndPushesToTheOtherSide) {
  auto srv = login("alice", "alice-secret", 0, "srv01", "Alice Server");
  auto r = req(srv.conn,
               post_ipport_requ({{"192.168.1.5", 4000}, {"host.example", 1}, {"10.0.0.1", 4000}},
                                srv.uid, srv.mid));
  ASSERT_EQ(type_of(r.at(0)), CLD_MSG_POST_IPPORT_RESP);
  auto cli = login("alice", "alice-secret", 1, "c1", "Client");

  r = req(cli.conn, msg(CLD_MSG_SERVER_ID_REQU, 20));
  ASSERT_EQ(type_of(r.at(0)), CLD_MSG_SERVER_ID_RESP);
  ASSERT_EQ(reader(r[0]).u16(20), 1u);
  EXPECT_EQ(reader(r[0]).u64(22), srv.mid);

  r = req(cli.conn, remote_ipport_requ(srv.mid));
  ASSERT_EQ(r.size(), 1u);
  auto a = reader(r[0]);
  ASSERT_EQ(type_of(r[0]), CLD_MSG_REMOTE_IPPORT_RESP);
  EXPECT_EQ(a.text(20, 9), "srv01");
  EXPECT_EQ(a.text(29, 50), "Alice Server");
  EXPECT_EQ(a.u64(79), srv.mid);
  // The observed address comes first; the unparsable text is left out; a
  // posted address equal to the observed one is not repeated.
  ASSERT_EQ(a.u16(87), 2u);
  EXPECT_EQ(a.text(89, 16), "10.0.0.1");
  EXPECT_EQ(a.text(107, 16), "192.168.1.5");

  // The server is told about the asker unasked: offset 12 names the recipient and 79 the client.
  // The client posted no addresses, so just its observed one is listed.
  auto pushed = collect(srv.conn);
  ASSERT_EQ(pushed.size(), 1u);
  auto p = reader(pushed[0]);
  EXPECT_EQ(p.u64(12), srv.mid);
  EXPECT_EQ(p.u64(79), cli.mid);
  EXPECT_EQ(p.u16(87), 1u);

  // Another account's machine is not disclosed.
  auto bob = login("bob", "bob-secret", 1);
  r = req(bob.conn, remote_ipport_requ(srv.mid));
  EXPECT_EQ(error_code(r.at(0)), devcloud::kErrNoSuchMachine);
  r = req(bob.conn, msg(CLD_MSG_SERVER_ID_REQU, 20));
  EXPECT_EQ(reader(r.at(0)).u16(20), 0u);
}

// A replacement also displaces the observed address, so the count is 2 and not 3, and entries that
// differ only in port are both kept. Withholding overrides the replacement and gives an answer
// with zero entries, not an error.
TEST_F(CoreTest, ControlReplacesOrWithholdsCandidates) {
  auto srv = login("alice", "alice-secret", 0, "s", "S");
  auto cli = login("alice", "alice-secret", 1, "c", "C");
  ASSERT_TRUE(core_->replace_candidates(
      srv.mid, std::vector<AddressEntry>{{"127.0.0.1", 1}, {"127.0.0.1", 2}}));
  auto r = req(cli.conn, remote_ipport_requ(srv.mid));
  ASSERT_EQ(reader(r.at(0)).u16(87), 2u);
  // The second entry's port: 89, plus one 18-byte entry, plus 16 bytes of address text.
  EXPECT_EQ(reader(r[0]).u16(89 + 18 + 16), 2u);
  ASSERT_TRUE(core_->withhold_candidates(srv.mid, true));
  r = req(cli.conn, remote_ipport_requ(srv.mid));
  EXPECT_EQ(reader(r.at(0)).u16(87), 0u);
}

TEST_F(CoreTest, TunnelMessagesAreForwardedWithinOneAccountOnly) {
  auto srv = login("alice", "alice-secret", 0, "s", "S");
  auto cli = login("alice", "alice-secret", 1, "c", "C");
  auto bob = login("bob", "bob-secret", 1, "b", "B");
  collect(srv.conn);

  const Bytes conn_requ = rdp_conn_requ(cli.uid, cli.mid, srv.mid, 77);
  EXPECT_TRUE(req(cli.conn, conn_requ).empty());
  auto got = collect(srv.conn);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], conn_requ);  // unchanged

  const Bytes data = rdp_data(55, cli.mid, 1, "hello");
  req(srv.conn, data);
  got = collect(cli.conn);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], data);

  // Another account, a spoofed sender, or the sender itself as target: dropped.
  req(bob.conn, rdp_conn_requ(bob.uid, bob.mid, srv.mid, 1));
  // The connection belongs to cli but the message names bob's machine as sender, so the sender
  // field must agree with the connection's login.
  req(cli.conn, rdp_conn_requ(cli.uid, bob.mid, srv.mid, 1));
  req(cli.conn, rdp_data(1, cli.mid, 1, "x"));
  EXPECT_TRUE(collect(srv.conn).empty());
  EXPECT_TRUE(collect(cli.conn).empty());
}

// The first argument is the action, 0 to add, 1 to change, 2 to remove, and returns at offset 20.
// When adding, the second argument is the caller's own number, echoed at 24, and the newly
// assigned id is at 32; otherwise the second argument is that assigned id.
TEST_F(CoreTest, UploadAppAnswersFieldsWhereTheLibraryReadsThem) {
  auto srv = login("alice", "alice-secret", 0, "s", "S");
  auto r = req(srv.conn, upload_app_requ(0, 0xABCDEF, "Word", "[cfg]"));
  ASSERT_EQ(type_of(r.at(0)), CLD_MSG_UPLOAD_APP_RESP);
  auto a = reader(r[0]);
  EXPECT_EQ(a.size(), 48u);
  EXPECT_EQ(a.u32(20), 0u);
  EXPECT_EQ(a.u64(24), 0xABCDEFu);
  const uint64_t id = a.u64(32);
  EXPECT_GT(id, 5001u);
  const double t0 = a.f64(40);
  EXPECT_GT(t0, 45000.0);
  EXPECT_LT(t0, 2958352.0);

  r = req(srv.conn, upload_app_requ(1, id, "Word", "[cfg2]"));
  a = reader(r.at(0));
  EXPECT_EQ(a.u32(20), 1u);
  EXPECT_EQ(a.u64(32), id);
  // The fake clock stands still between the two requests, so the core itself has to move the time
  // forward.
  EXPECT_GT(a.f64(40), t0);

  // Only the publishing machine changes it.
  auto other = login("alice", "alice-secret", 0, "s2", "S2");
  EXPECT_EQ(error_code(req(other.conn, upload_app_requ(1, id, "Word", "x")).at(0)),
            devcloud::kErrNotPermitted);
  EXPECT_EQ(error_code(req(other.conn, upload_app_requ(2, id, "", "")).at(0)),
            devcloud::kErrNotPermitted);

  r = req(srv.conn, upload_app_requ(2, id, "", ""));
  a = reader(r.at(0));
  EXPECT_EQ(a.u32(20), 2u);
  EXPECT_EQ(a.u64(32), id);

  // The client sees the account's list; the server only what it publishes.
  auto cli = login("alice", "alice-secret", 1, "c", "C");
  r = req(cli.conn, msg(CLD_MSG_CHECK_APPLIST_REQU, 22));
  EXPECT_EQ(reader(r.at(0)).u16(20), 1u);  // Notepad from the accounts file
  // Word has been removed, and Notepad belongs to the machine with fingerprint srv01, while this
  // one logged in as "s".
  r = req(srv.conn, msg(CLD_MSG_CHECK_APPLIST_REQU, 22));
  EXPECT_EQ(reader(r.at(0)).u16(20), 0u);
}

TEST_F(CoreTest, RealAppNeedsAnOnlineServingMachine) {
  auto cli = login("alice", "alice-secret", 1, "c", "C");
  auto r = req(cli.conn, u64_requ(CLD_MSG_REALAPP_BY_APP_REQU, 5001));
  EXPECT_EQ(error_code(r.at(0)), devcloud::kErrNoServingMachine);

  auto srv = login("alice", "alice-secret", 0, "srv01", "Alice Server");
  // This block returns in the later answer shifted by 24 bytes: the count moves from 20 to 44, the
  // name from 22 to 46, and the size grows from 172 to 196.
  Bytes cfg = msg(CLD_MSG_POST_ACCOUNT_CFG_REQU, 172);
  writer(cfg).u16(20, 1);
  writer(cfg).text(22, 50, "rdpuser");
  EXPECT_TRUE(req(srv.conn, cfg).empty());

  r = req(cli.conn, u64_requ(CLD_MSG_REALAPP_BY_APP_REQU, 5001));
  ASSERT_EQ(type_of(r.at(0)), CLD_MSG_REALAPP_BY_APP_RESP);
  auto a = reader(r[0]);
  EXPECT_EQ(a.size(), 196u);
  EXPECT_EQ(a.u64(20), 5001u);
  EXPECT_EQ(a.u64(28), 5001u);
  EXPECT_EQ(a.u64(36), srv.mid);
  EXPECT_EQ(a.u16(44), 1u);
  EXPECT_EQ(a.text(46, 50), "rdpuser");

  // A same-named application on another online machine stands in.
  r = req(srv.conn, upload_app_requ(0, 1, "NOTEPAD", ""));
  const uint64_t copy = reader(r.at(0)).u64(32);
  auto srv2 = login("alice", "alice-secret", 0, "x", "Other");
  req(srv2.conn, upload_app_requ(0, 1, "Notepad", ""));
  // The owner of the requested id goes offline, which leaves srv2 as the account's one online
  // server. Its upload is spelled "Notepad" and the requested one "NOTEPAD", so the match ignores
  // case.
  core_->disconnected(srv.conn);
  r = req(cli.conn, u64_requ(CLD_MSG_REALAPP_BY_APP_REQU, copy));
  ASSERT_EQ(type_of(r.at(0)), CLD_MSG_REALAPP_BY_APP_RESP);
  EXPECT_EQ(reader(r[0]).u64(36), srv2.mid);
}

// The server stays silent for 59000 + 2000 = 61000 ms, past the limit, while the client's
// heartbeat leaves it only 2000 ms behind. Moving now_ expires nothing by itself; tick has to run
// afterwards.
TEST_F(CoreTest, SilentMachineGoesOfflineAfterSixtySeconds) {
  auto srv = login("alice", "alice-secret", 0, "s", "S");
  auto cli = login("alice", "alice-secret", 1, "c", "C");
  now_ += 59000;
  req(cli.conn, msg(CLD_MSG_HEARTBEAT_REQU, 36));
  core_->tick();
  now_ += 2000;
  core_->tick();
  // The closes from tick sit in the core's outbox until collect moves them into closed_.
  collect(cli.conn);
  ASSERT_EQ(closed_.size(), 1u);
  EXPECT_EQ(closed_[0], srv.conn);
  auto r = req(cli.conn, msg(CLD_MSG_SERVER_ID_REQU, 20));
  EXPECT_EQ(reader(r.at(0)).u16(20), 0u);
}

TEST_F(CoreTest, ControlPushesErrorsAndDropsMachines) {
  auto cli = login("alice", "alice-secret", 1, "c", "C");
  ASSERT_TRUE(core_->send_error(cli.mid, 19, 42u, 0x1234u));
  auto r = collect(cli.conn);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(error_code(r[0]), 19u);
  EXPECT_EQ(reader(r[0]).u32(8), 42u);
  EXPECT_EQ(reader(r[0]).u64(12), 0x1234u);

  ASSERT_TRUE(core_->drop_machine(cli.mid));
  EXPECT_EQ(error_code(collect(cli.conn).at(0)), devcloud::kErrMachineRemoved);
  EXPECT_TRUE(core_->machines().empty());
}

TEST_F(CoreTest, TimesRiseWithEveryChange) {
  auto srv = login("alice", "alice-secret", 0, "s", "S");
  double last = 0;
  for (int i = 0; i < 3; ++i) {
    Bytes logo = msg(CLD_MSG_UPLOAD_LOGO_REQU, 25 + 3);
    writer(logo).u32(20, 3);
    writer(logo).bytes(24, "PNG", 3);
    auto r = req(srv.conn, logo);
    const double t = reader(r.at(0)).f64(20);
    EXPECT_GT(t, last);
    last = t;
  }
  auto r = req(srv.conn, msg(CLD_MSG_CHECK_SETTING_REQU, 20));
  EXPECT_EQ(reader(r.at(0)).f64(28), last);
}

// Sends each proper prefix, from zero bytes to one short of the full message, so a missing length
// check can show up at whichever field it concerns. Silence passes as well as an error.
TEST_F(CoreTest, TruncatedRequestsAreDroppedOrRefused) {
  auto cli = login("alice", "alice-secret", 1, "c", "C");
  const auto d = open(Role::kDispatcher);
  const std::vector<Bytes> requests = {login_requ("alice", "alice-secret", 1, "c", "C"),
                                       post_ipport_requ({{"1.2.3.4", 5}}),
                                       remote_ipport_requ(1),
                                       upload_app_requ(0, 1, "A", "file"),
                                       verify_qrcode_requ(1, "x", 1, 1),
                                       qrcode_isverified_requ(1, "x"),
                                       cloud_requ()};
  for (const auto& full : requests) {
    for (size_t n = 0; n < full.size(); ++n) {
      Bytes cut(full.begin(), full.begin() + static_cast<long>(n));
      for (auto conn : {cli.conn, d}) {
        for (const auto& m : req(conn, cut)) {
          // Nothing answers a cut request except with an error.
          EXPECT_EQ(type_of(m), CLD_MSG_ERROR_RESP) << "type " << type_of(full) << " cut at " << n;
        }
      }
    }
  }
}

// Runs the core on a store in a fresh temporary directory. SetUp leaves out CoreTest::SetUp, which
// would build a core without a store, and opens the store before make_core receives it as a plain
// pointer; store_ keeps ownership.
class StateTest : public CoreTest {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zc-cloud-state-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    store_ = std::make_unique<devcloud::StateStore>(dir_);
    ASSERT_TRUE(store_->open());
    make_core(store_.get());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
  std::unique_ptr<devcloud::StateStore> store_;
};

TEST_F(StateTest, UploadsAndUsedCodesSurviveARestart) {
  auto srv = login("alice", "alice-secret", 0, "s", "S");
  Bytes logo = msg(CLD_MSG_UPLOAD_LOGO_REQU, 25 + 4);
  writer(logo).u32(20, 4);
  writer(logo).bytes(24, "\x89PNG", 4);
  req(srv.conn, logo);
  Bytes user = msg(CLD_MSG_UPLOAD_USER_REQU, 31 + 8);
  writer(user).u16(20, 3);
  writer(user).u16(28, 5);
  // The lengths 3 and 5 add up to these 8 bytes. Newline, bar and percent sign would expose a
  // store that used them as separators without escaping.
  writer(user).bytes(30, "Accme\n|%", 8);
  req(srv.conn, user);
  auto r = req(srv.conn, upload_app_requ(0, 9, "Paint|50%", "[paint]"));
  const uint64_t app = reader(r.at(0)).u64(32);
  r = req(srv.conn, msg(CLD_MSG_CHECK_SETTING_REQU, 20));
  const double logo_time = reader(r.at(0)).f64(28);
  const double user_time = reader(r[0]).f64(36);
  req(open(Role::kServer), verify_qrcode_requ(700001, "ALICE-ONE-TIME-1", 0, 0));

  // The new core is built before the old one is destroyed, so it can find only what was saved
  // while the changes were made. Logins do not carry over, hence the fresh login.
  make_core(store_.get());
  srv = login("alice", "alice-secret", 0, "s", "S");
  r = req(srv.conn, msg(CLD_MSG_CHECK_SETTING_REQU, 20));
  EXPECT_EQ(reader(r.at(0)).f64(28), logo_time);
  EXPECT_EQ(reader(r[0]).f64(36), user_time);
  r = req(srv.conn, msg(CLD_MSG_DOWNLOAD_LOGO_REQU, 20));
  EXPECT_EQ(std::string(reader(r.at(0)).bytes(32, 4)), "\x89PNG");
  r = req(srv.conn, msg(CLD_MSG_DOWNLOAD_USER_REQU, 20));
  EXPECT_EQ(std::string(reader(r.at(0)).bytes(42, 8)), "Accme\n|%");
  Bytes dl = msg(CLD_MSG_DOWNLOAD_APPLIST_REQU, 30);
  writer(dl).u16(20, 1);
  writer(dl).u64(22, app);
  r = req(srv.conn, dl);
  auto a = reader(r.at(0));
  ASSERT_EQ(a.u16(20), 1u);
  EXPECT_EQ(a.text(30, 40), "Paint|50%");
  EXPECT_EQ(std::string(a.bytes(82, a.u32(78))), "[paint]");
  // New ids and times go on from where they were.
  r = req(srv.conn, upload_app_requ(0, 10, "Calc", ""));
  // The clock has not moved and the same accounts were read again, so id and time would repeat
  // unless the core resumed from the store.
  EXPECT_GT(reader(r.at(0)).u64(32), app);
  EXPECT_GT(reader(r[0]).f64(40), user_time);
  // The accounts text parsed for the new core still lists this code; only the store knows that it
  // was used.
  r = req(open(Role::kServer), verify_qrcode_requ(700001, "ALICE-ONE-TIME-1", 0, 0));
  EXPECT_EQ(error_code(r.at(0)), devcloud::kErrBadCode);
}

}  // namespace
}  // namespace zc::testing
