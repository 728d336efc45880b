// Logins of client-side hosts: failures with their timings and codes, the
// code and QR logins, stop_login and a refused user name.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "e2e/session_fixture.h"

namespace zc::testing {
namespace {

using Clock = std::chrono::steady_clock;

long ms_since(Clock::time_point t0) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

struct Failure {
  const char* name;
  const char* control;  // prepared on the control port ("" none)
  bool unreachable;     // dispatcher at a port nobody answers
  long min_ms, max_ms;
  std::vector<int> errors;  // accepted last errors
};

class LoginFailureTest : public SessionE2E, public ::testing::WithParamInterface<Failure> {};

// Each failure ends with status -1, its last error and its time limit; the
// host exits non-zero naming both.
TEST_P(LoginFailureTest, EndsWithItsCodeAtItsTimeLimit) {
  const Failure& c = GetParam();
  if (*c.control) {
    ASSERT_EQ(cloud_.control(c.control).rfind("ok", 0), 0u);
  }
  auto args = host_args(dir_.path() + "c", 2, "cli01", "Laptop");
  args.insert(args.end(), {"--debug", "1"});
  if (c.unreachable) {
    // A UDP port that nothing answers.
    args[5] = "127.0.0.1:1";
  }
  HostProcess host;
  ASSERT_TRUE(host.start(args));
  const auto t0 = Clock::now();
  const int code = host.wait_exit(20000);
  const long took = ms_since(t0);
  EXPECT_NE(code, 0);
  EXPECT_NE(code, -1) << "host still running";
  const auto login = host.wait_for("event=login", 0);
  ASSERT_TRUE(login) << host.all_output();
  const auto f = fields_of(*login);
  EXPECT_EQ(f.at("result"), "0");
  EXPECT_EQ(f.at("status"), "-1");
  const int error = std::stoi(f.at("last_error"));
  EXPECT_NE(std::find(c.errors.begin(), c.errors.end(), error), c.errors.end()) << error;
  const long ms = std::stol(f.at("ms"));
  EXPECT_GE(ms, c.min_ms);
  EXPECT_LE(ms, c.max_ms);
  EXPECT_LE(took, c.max_ms + 3000);
  EXPECT_EQ(host.all_output().find("alice-secret"), std::string::npos) << "password in the log";
  EXPECT_NE(host.error_text().find("status=-1"), std::string::npos) << host.error_text();
  EXPECT_NE(host.error_text().find("last_error=" + std::to_string(error)), std::string::npos);
  std::printf("%s: login failed after %ld ms with last_error=0x%x\n", c.name, ms, error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoginFailureTest,
    ::testing::Values(
        Failure{"DispatcherSilent", "silence dispatcher on", false, 10800, 12500, {0x8003}},
        Failure{"DispatcherUnreachable", "", true, 5500, 7000, {0x8001}},
        Failure{"NoServersListed", "no-servers on", false, 0, 1000, {0x8002}},
        // The login's own wait (51 steps) ends first with 0x8003; the server
        // connect gives up about a second later and leaves 0x8002.
        Failure{"ServersIgnoreHandshakes",
                "handshakes servers ignore",
                false,
                5000,
                7000,
                {0x8002, 0x8003}}),
    [](const auto& p) { return std::string(p.param.name); });

// The wrong password case above with a remembered password: config.ini keeps
// the user and forgets the password.
TEST_F(SessionE2E, WrongPasswordEmptiesTheRememberedPassword) {
  HostProcess good;
  auto args = host_args(dir_.path() + "c", 2, "cli01", "Laptop");
  args.push_back("--remember");
  start_logged_in(good, args);
  good.quit();
  const std::string ini = dir_.path() + "c/config.ini";
  auto read = [&] {
    std::ifstream in(ini);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  ASSERT_NE(read().find("user=alice"), std::string::npos) << read();
  ASSERT_NE(read().find("passwd=zp1:"), std::string::npos) << read();
  EXPECT_EQ(read().find("alice-secret"), std::string::npos) << "password in the clear";

  HostProcess bad;
  auto wrong = host_args(dir_.path() + "c", 2, "cli01", "Laptop", "alice", "not-her-password");
  wrong.insert(wrong.end(), {"--remember", "--debug", "1"});
  ASSERT_TRUE(bad.start(wrong));
  EXPECT_EQ(bad.wait_exit(10000), 1);
  ASSERT_TRUE(bad.wait_for("event=login", 0, {{"result", "0"}, {"last_error", "3"}}))
      << bad.all_output();
  EXPECT_NE(read().find("user=alice"), std::string::npos) << read();
  EXPECT_EQ(read().find("passwd=zp1:"), std::string::npos) << read();
  EXPECT_NE(bad.all_output().find("on_error_resp: 3"), std::string::npos) << bad.all_output();
  EXPECT_EQ(bad.all_output().find("not-her-password"), std::string::npos) << "password in the log";
}

// stop-login ends a login blocked in a connect within about half a second.
TEST_F(SessionE2E, StopLoginDuringDispatcherAndServerConnectReturnsPromptly) {
  for (const char* target : {"dispatcher", "servers"}) {
    SCOPED_TRACE(target);
    ASSERT_EQ(cloud_.control(std::string("handshakes ") + target + " ignore").rfind("ok", 0), 0u);
    HostProcess host;
    ASSERT_TRUE(host.start(host_args(dir_.path() + target, 2, "cli01", "Laptop")));
    ASSERT_TRUE(host.wait_for("event=status", 3000, {{"status", target[0] == 'd' ? "1" : "3"}}))
        << host.all_output();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const auto t0 = Clock::now();
    host.send("stop-login");
    // An aborted connect is no unreachable dispatcher or server.
    ASSERT_TRUE(host.wait_for("event=login", 3000, {{"result", "0"}, {"last_error", "0"}}))
        << host.all_output();
    const long took = ms_since(t0);
    EXPECT_LT(took, 700);
    std::printf("stop-login during the %s connect: login returned after %ld ms\n", target, took);
    host.wait_exit(5000);
    ASSERT_EQ(cloud_.control(std::string("handshakes ") + target + " accept").rfind("ok", 0), 0u);
  }
}

// The QR login: the code shown by one host is verified by another logged-in
// host of the account, and the first logs in; stop-login ends a QR wait at once.
TEST_F(SessionE2E, QrLoginVerifiedByAnotherHost) {
  HostProcess approver;
  start_logged_in(approver, host_args(dir_.path() + "a", 2, "cli01", "Phone"));
  HostProcess qr;
  auto args = host_args(dir_.path() + "q", 2, "cli02", "Tablet", "");
  args.insert(args.end(), {"--qr", "--debug", "1"});
  ASSERT_TRUE(qr.start(args));
  const auto shown = qr.wait_for("event=qrcode", 5000);
  ASSERT_TRUE(shown) << qr.all_output();
  const auto f = fields_of(*shown);
  ASSERT_TRUE(f.count("id") && f.count("code")) << *shown;
  approver.send("verify-qrcode " + f.at("id") + " " + f.at("code") + " 1");
  ASSERT_TRUE(approver.wait_for("event=verify", 5000)) << approver.all_output();
  const auto login = qr.wait_for("event=login", 8000);
  ASSERT_TRUE(login) << qr.all_output();
  EXPECT_EQ(fields_of(*login).at("result"), "1") << *login;
  ASSERT_TRUE(qr.wait_for("event=status", 5000, {{"status", "6"}}));
  EXPECT_NE(qr.all_output().find("CLD_MSG_QRCODE_ISVERIFIED_RESP"), std::string::npos);
  EXPECT_EQ(qr.all_output().find("alice-secret"), std::string::npos) << "password in the log";
}

TEST_F(SessionE2E, StopLoginDuringTheQrWaitReturnsAtOnce) {
  HostProcess qr;
  auto args = host_args(dir_.path() + "q", 2, "cli02", "Tablet", "");
  args.push_back("--qr");
  ASSERT_TRUE(qr.start(args));
  ASSERT_TRUE(qr.wait_for("event=qrcode", 5000)) << qr.all_output();
  ASSERT_TRUE(qr.wait_for("event=status", 3000, {{"status", "2"}})) << qr.all_output();
  const auto t0 = Clock::now();
  qr.send("stop-login");
  const auto login = qr.wait_for("event=login", 2000);
  const long took = ms_since(t0);
  ASSERT_TRUE(login) << qr.all_output();
  EXPECT_EQ(fields_of(*login).at("result"), "0");
  EXPECT_EQ(fields_of(*login).at("status"), "2");
  // The library's own bound is one 50 ms step; the pipes add a little.
  EXPECT_LT(took, 250);
  std::printf("stop-login during the QR wait: login returned after %ld ms\n", took);
}

// An answer naming a user that is not one plain directory name fails the
// login before anything is stored.
TEST_F(SessionE2E, QrAnswerWithAUserNameThatIsNotADirectoryNameFailsTheLogin) {
  const std::string accounts = dir_.file("accounts.ini");
  test::write_text(accounts, "[account ..]\npassword = dots\nid = 1500\n");
  // A second cloud whose one account has that name (the last --accounts counts).
  CloudProcess odd;
  ASSERT_TRUE(odd.start({"--accounts", accounts}));
  HostProcess qr;
  auto args = host_args(dir_.path() + "q", 2, "cli02", "Tablet", "");
  args[5] = odd.dispatcher().host + ":" + std::to_string(odd.dispatcher().port);
  args.push_back("--qr");
  ASSERT_TRUE(qr.start(args));
  const auto shown = qr.wait_for("event=qrcode", 5000);
  ASSERT_TRUE(shown) << qr.all_output();
  ASSERT_EQ(odd.control("verify-qr " + fields_of(*shown).at("id") + " ..").rfind("ok", 0), 0u);
  const auto login = qr.wait_for("event=login", 8000);
  ASSERT_TRUE(login) << qr.all_output();
  EXPECT_EQ(fields_of(*login).at("result"), "0");
  EXPECT_EQ(fields_of(*login).at("status"), "-1");
  // The name would have made the data directory's parent the user directory.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "zelkora.ini"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "q/zelkora.ini"));
}

// The same for a login answer: the password login of alice gets a name with a
// separator from the cloud and fails with status -1 instead of logging in.
TEST_F(SessionE2E, LoginAnswerWithAUserNameThatIsNotADirectoryNameFailsTheLogin) {
  ASSERT_EQ(cloud_.control("login-name alice ..%2Fx").rfind("ok", 0), 0u);
  HostProcess host;
  ASSERT_TRUE(host.start(host_args(dir_.path() + "c", 2, "cli01", "Laptop")));
  EXPECT_EQ(host.wait_exit(10000), 1);
  const auto login = host.wait_for("event=login", 0);
  ASSERT_TRUE(login) << host.all_output();
  EXPECT_EQ(fields_of(*login).at("result"), "0");
  EXPECT_EQ(fields_of(*login).at("status"), "-1");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "x"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "c/alice/zelkora.ini"));
}

// A one-time code logs in once; the same code again fails with code 6.
TEST_F(SessionE2E, CodeLoginWorksOnceThenFailsWithCode6) {
  HostProcess first;
  auto args = host_args(dir_.path() + "c1", 2, "cli01", "Laptop", "");
  args.insert(args.end(), {"--code", "700001:ALICE-ONE-TIME-1", "--debug", "1"});
  start_logged_in(first, args);
  first.drain(300);
  EXPECT_NE(first.all_output().find("CLD_MSG_LOGIN_RESP"), std::string::npos);
  EXPECT_EQ(first.all_output().find("alice-secret"), std::string::npos) << "password in the log";
  HostProcess again;
  auto args2 = host_args(dir_.path() + "c2", 2, "cli02", "Tablet", "");
  args2.insert(args2.end(), {"--code", "700001:ALICE-ONE-TIME-1"});
  ASSERT_TRUE(again.start(args2));
  EXPECT_EQ(again.wait_exit(25000), 1);
  EXPECT_TRUE(again.wait_for("event=login", 0, {{"result", "0"}, {"last_error", "6"}}))
      << again.all_output();
}

}  // namespace
}  // namespace zc::testing
