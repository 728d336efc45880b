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
  int servers;          // cloud servers listed
  bool unreachable;     // dispatcher at a port nobody answers
  long min_ms, max_ms;
  std::vector<int> errors;  // accepted last errors
};

class LoginFailureTest : public SessionE2E, public ::testing::WithParamInterface<Failure> {};

// Each failure ends with status -1, its last error and its time limit; the
// host exits non-zero naming both.
TEST_P(LoginFailureTest, EndsWithItsCodeAtItsTimeLimit) {
  const Failure& c = GetParam();
  CloudProcess five;
  CloudProcess& cloud = c.servers == 1 ? cloud_ : five;
  if (c.servers != 1) {
    ASSERT_TRUE(five.start({}, c.servers));
  }
  if (*c.control) {
    ASSERT_EQ(cloud.control(c.control).rfind("ok", 0), 0u);
  }
  auto args = host_args(dir_.path() + "c", 2, "cli01", "Laptop");
  args[5] = cloud.dispatcher().host + ":" + std::to_string(cloud.dispatcher().port);
  args.insert(args.end(), {"--debug", "1"});
  if (c.unreachable) {
    // A UDP port that nothing answers.
    args[5] = "127.0.0.1:1";
  }
  HostProcess host;
  ASSERT_TRUE(host.start(args));
  const auto t0 = Clock::now();
  const int code = host.wait_exit(static_cast<int>(c.max_ms) + 8000);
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
  EXPECT_NE(host.error_text().find("status=-1 (failed)"), std::string::npos) << host.error_text();
  EXPECT_EQ(f.at("status_name"), "failed");
  EXPECT_NE(f.at("last_error_name"), "cloud-error") << "a code of the library has its name";
  EXPECT_NE(host.error_text().find("last_error=" + std::to_string(error)), std::string::npos);
  std::printf("%s: login failed after %ld ms with last_error=0x%x\n", c.name, ms, error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoginFailureTest,
    ::testing::Values(
        Failure{"DispatcherSilent", "silence dispatcher on", 1, false, 10800, 12500, {0x8003}},
        Failure{"DispatcherUnreachable", "", 1, true, 5500, 7000, {0x8001}},
        Failure{"NoServersListed", "no-servers on", 1, false, 0, 1000, {0x8002}},
        // The login waits while the server connect runs; it gives up at its
        // limit (about 6 s) and leaves 0x8002.
        Failure{
            "ServersIgnoreHandshakes", "handshakes servers ignore", 1, false, 5500, 7500, {0x8002}},
        // Five silent servers: four are tried (about 6 s each), the fifth is not.
        Failure{
            "FiveSilentServers", "handshakes servers ignore", 5, false, 22000, 27000, {0x8002}}),
    [](const auto& p) { return std::string(p.param.name); });

struct Fallback {
  const char* name;
  int servers;
  std::vector<int> silent;  // servers that drop every handshake
};

class ServerFallbackTest : public SessionE2E, public ::testing::WithParamInterface<Fallback> {};

// A silent server costs the whole connect limit; the login waits through it
// (status 3), then logs in at the first server that answers (status 4, then 5),
// and its login request goes there.
TEST_P(ServerFallbackTest, LogsInAtTheFirstServerThatAnswers) {
  const Fallback& c = GetParam();
  CloudProcess cloud;
  ASSERT_TRUE(cloud.start({}, c.servers));
  for (const int i : c.silent) {
    ASSERT_EQ(cloud.control("handshakes server:" + std::to_string(i) + " ignore").rfind("ok", 0),
              0u);
  }
  auto args = host_args(dir_.path() + "c", 2, "cli01", "Laptop");
  args[5] = cloud.dispatcher().host + ":" + std::to_string(cloud.dispatcher().port);
  args.insert(args.end(), {"--debug", "1"});
  HostProcess host;
  ASSERT_TRUE(host.start(args));
  const auto login = host.wait_for("event=login", 8000 + 7000 * static_cast<int>(c.silent.size()));
  ASSERT_TRUE(login) << host.all_output();
  const auto f = fields_of(*login);
  ASSERT_EQ(f.at("result"), "1") << host.all_output();
  const std::string out = host.all_output();
  const size_t three = out.find("event=status status=3");
  const size_t four = out.find("event=status status=4");
  ASSERT_NE(three, std::string::npos) << out;
  EXPECT_TRUE(four == std::string::npos || three < four) << out;
  const auto connect_line = [&](int i, const char* end) {
    const HostPort& s = cloud.servers().at(static_cast<size_t>(i));
    return "connect " + s.host + ":" + std::to_string(s.port) + " ..." + end;
  };
  const int answering = static_cast<int>(c.silent.size());
  for (const int i : c.silent) {
    EXPECT_NE(out.find(connect_line(i, "fail")), std::string::npos) << out;
    EXPECT_EQ(out.find(connect_line(i, "success")), std::string::npos) << out;
  }
  const size_t success = out.find(connect_line(answering, "success"));
  ASSERT_NE(success, std::string::npos) << out;
  // The login went to the server that answered: its answer is the only one,
  // on the one socket that connected.
  EXPECT_NE(out.find("CLD_MSG_LOGIN_RESP", success), std::string::npos) << out;
  EXPECT_EQ(out.rfind("CLD_MSG_LOGIN_RESP", success), std::string::npos) << out;
  ASSERT_TRUE(host.wait_for("event=status", kLoggedInWaitMs, {{"status", "6"}})) << out;
  std::printf("%s: logged in after %s ms\n", c.name, f.at("ms").c_str());
}

INSTANTIATE_TEST_SUITE_P(Cases, ServerFallbackTest,
                         ::testing::Values(Fallback{"FirstServerSilent", 2, {0}},
                                           Fallback{"OnlyTheThirdOfThreeAnswers", 3, {0, 1}}),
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
  // The refused answer carried no error code; the failed login still names one.
  EXPECT_EQ(fields_of(*login).at("last_error"), std::to_string(0x8007)) << *login;
}

// --relogin: a host whose cloud connection is closed notices the loss by
// name and logs in again by itself.
TEST_F(SessionE2E, ReloginLogsInAgainAfterTheSessionIsLost) {
  HostProcess host;
  auto args = host_args(dir_.path() + "c", 2, "cli01", "Laptop");
  args.push_back("--relogin");
  start_logged_in(host, args);
  const std::string id = machine_id("cli01");
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(cloud_.control("close " + id).rfind("ok", 0), 0u);
  const auto lost = host.wait_for("event=lost", 5000);
  ASSERT_TRUE(lost) << host.all_output();
  EXPECT_EQ(fields_of(*lost).at("last_error"), std::to_string(0x8005)) << *lost;
  EXPECT_EQ(fields_of(*lost).at("last_error_name"), "cloud-lost") << *lost;
  EXPECT_EQ(fields_of(*lost).at("relogin"), "1") << *lost;
  ASSERT_TRUE(host.wait_for("event=relogin", 2000, {{"attempt", "1"}})) << host.all_output();
  const auto again = host.wait_for("event=login", 10000);
  ASSERT_TRUE(again) << host.all_output();
  EXPECT_EQ(fields_of(*again).at("result"), "1") << *again;
  EXPECT_EQ(fields_of(*again).at("status_name"), "logged-in") << *again;
  ASSERT_TRUE(host.wait_for("event=status", kLoggedInWaitMs, {{"status", "6"}}))
      << host.all_output();
  host.quit();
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
