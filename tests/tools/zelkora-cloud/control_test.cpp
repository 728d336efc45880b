/*
 * Runs text commands through a Control wired to the fixture's core and checks both the reply line
 * and the effect on later messages. Commands go in through run, while logins and requests go to
 * the same core through the fixture, so a setting made by command shows up in the next answer.
 * Replies begin with "ok" or "error".
 */
#include "control.h"

#include "core_fixture.h"
#include "protocol/msg_qrcode.h"
#include "protocol/msg_session.h"
#include "ts_core.h"

namespace zc::testing {
namespace {

// The TsCore gets hooks with fixed results, as these tests need no real transport. Control is
// built over *core_ and *ts_, so both must exist first, and a test that calls make_core again
// would need a new Control.
class ControlTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    ts_ = std::make_unique<devcloud::TsCore>(
        devcloud::TsHooks{[](uint32_t, uint64_t, uint16_t) { return false; }, [] { return 0ull; },
                          [] { return 1ull; }});
    control_ = std::make_unique<devcloud::Control>(*core_, *ts_, nullptr);
  }
  std::string run(const std::string& line) { return control_->execute(line); }
  std::unique_ptr<devcloud::TsCore> ts_;
  std::unique_ptr<devcloud::Control> control_;
};

TEST_F(ControlTest, ListAndCandidateCommands) {
  auto srv = login("alice", "alice-secret", 0, "srv01", "Alice Server");
  char id[24];
  std::snprintf(id, sizeof id, "0x%016llx", static_cast<unsigned long long>(srv.mid));
  EXPECT_EQ(run("list"), std::string("ok count=1 machines=") + id +
                             "/alice/0/online/srv01/Alice%20Server/10.0.0.1:4000");
  // Addresses are separated by commas in the command but joined with a plus sign in the listing.
  EXPECT_EQ(run(std::string("candidates ") + id + " 127.0.0.1:9,127.0.0.2:10"), "ok");
  EXPECT_NE(run("list").find("/127.0.0.1:9+127.0.0.2:10"), std::string::npos);
  EXPECT_EQ(run(std::string("candidates ") + id + " reset"), "ok");
  EXPECT_NE(run("list").find("/10.0.0.1:4000"), std::string::npos);
  EXPECT_EQ(run(std::string("withhold ") + id + " on"), "ok");
  EXPECT_NE(run("list").find("Server/"), std::string::npos);
}

TEST_F(ControlTest, RefusesMalformedCommands) {
  for (const char* line : {"", "frobnicate", "close", "close xyz", "candidates 0x1 1.2.3.4",
                           "silence dispatcher maybe", "silence server:x on", "error 0x1",
                           "ts-close", "handshakes servers ignore", "error 0x1 3 99999999999"}) {
    // Searching backwards from position 0 can match only at the start, so this tests for the
    // prefix "error".
    EXPECT_EQ(run(line).rfind("error", 0), 0u) << line;
  }
  EXPECT_EQ(run("close 0x1"), "error reason=no-such-machine");
  EXPECT_EQ(run("ping"), "ok");
  EXPECT_EQ(run("silence servers on"), "ok");
  EXPECT_EQ(run("qr-pending"), "ok ids=");
}

// The name is percent-decoded, so "..%2Fevil" becomes "../evil". The first login consumes it; the
// second shows the usual empty name.
TEST_F(ControlTest, LoginNameKnobChangesTheNextLoginAnswerOnly) {
  EXPECT_EQ(run("login-name nobody x"), "error reason=no-such-user");
  EXPECT_EQ(run("login-name alice " + std::string(33, 'a')), "error reason=name-too-long");
  EXPECT_EQ(run("login-name alice ..%2Fevil"), "ok");
  // Read with the library's own parser: what the session would see.
  for (const char* want : {"../evil", ""}) {
    const auto c = open(devcloud::Role::kServer);
    auto r = req(c, login_requ("alice", "alice-secret", 1, "fp", "h"));
    auto l = protocol::parse_login_resp(r.at(0));
    ASSERT_TRUE(l);
    EXPECT_EQ(l->info.user, want);
  }
  // The verified QR answer carries it too; "off" cancels a pending one.
  EXPECT_EQ(run("login-name bob x"), "ok");
  EXPECT_EQ(run("login-name bob off"), "ok");
  EXPECT_EQ(run("login-name alice a/b"), "ok");
  const auto d = open(devcloud::Role::kDispatcher);
  auto q = req(d, get_qrcode_requ(1));
  const uint32_t id = reader(q.at(0)).u32(20);
  const std::string code = reader(q.at(0)).text(26, 40);
  // Takes the place of a logged-in device confirming the code, so no login spends alice's pending
  // name before the QR answer.
  EXPECT_EQ(run("verify-qr " + std::to_string(id) + " alice"), "ok");
  auto v = req(d, qrcode_isverified_requ(id, code));
  auto a = protocol::parse_qrcode_isverified_resp(v.at(0));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->state, 2u);
  EXPECT_EQ(a->user, "a/b");
  // Bob's name was set and then cancelled, so his login must show the empty default.
  const auto c = open(devcloud::Role::kServer);
  auto r = req(c, login_requ("bob", "bob-secret", 1, "fp", "h"));
  EXPECT_EQ(protocol::parse_login_resp(r.at(0))->info.user, "");
}

}  // namespace
}  // namespace zc::testing
