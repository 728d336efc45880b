// Scenarios with server-side hosts: the client learns the server, logoff and
// login again, the lost cloud and the cloud's codes 13 and 15, and the
// server-side upload pass. They share the machine-wide change event, so ctest
// runs them one at a time.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "e2e/session_fixture.h"

namespace zc::testing {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sets `key` (a key that one section of the file holds) as a console would.
void set_ini_key(const std::string& path, const std::string& key, const std::string& value) {
  const std::string text = read_file(path);
  std::string text_nl = "\n" + text;
  const size_t at = text_nl.find("\n" + key + "=");
  ASSERT_NE(at, std::string::npos) << key << " not in " << text;
  const size_t end = text_nl.find('\n', at + 1);
  text_nl.replace(at + 1, (end == std::string::npos ? text_nl.size() : end) - at - 1,
                  key + "=" + value);
  test::write_text(path, text_nl.substr(1));
}

// The change event is machine-wide: another server-side process of the
// machine may take a signal, so the console signals again until the pass ran.
std::optional<std::string> signal_until(HostProcess& server, const std::string& app) {
  for (int i = 0; i < 4; ++i) {
    server.send("signal-change");
    if (auto line = server.wait_for("event=app", 2500, {{"name", app}})) return line;
  }
  return std::nullopt;
}

// Both sides log in with password and post; the client learns the server's
// record; logoff and login in the same process list it again. The whole
// session logs in mode 1, and neither the log nor config.ini shows the password.
TEST_F(SessionE2E, ClientLearnsTheServerAndLogsInAgainAfterLogoff) {
  HostProcess server, client;
  auto sargs = host_args(dir_.path() + "s", 0, "srv01", "Alice Server");
  sargs.insert(sargs.end(), {"--debug", "1", "--remember"});
  long server_ms = 0, client_ms = 0;
  start_logged_in(server, sargs, &server_ms);
  auto cargs = host_args(dir_.path() + "c", 2, "cli01", "Alice Laptop");
  cargs.insert(cargs.end(), {"--debug", "1", "--remember"});
  start_logged_in(client, cargs, &client_ms);
  std::printf("login time to status 5: server %ld ms, client %ld ms\n", server_ms, client_ms);

  const std::string server_id = machine_id("srv01");
  ASSERT_FALSE(server_id.empty()) << cloud_.control("list");
  ASSERT_TRUE(
      client.wait_for("event=machine", 5000, {{"id", server_id}, {"name", "Alice%20Server"}}))
      << client.all_output();
  // The direct path: the rendezvous connects and the server's receive loop
  // answers the client's hello on that socket, which synchronises the record.
  ASSERT_TRUE(client.wait_for("event=machine", 10000, {{"id", server_id}, {"state", "2"}}))
      << client.all_output();
  client.send("machines");
  ASSERT_TRUE(client.wait_for("machine ", 3000, {{"id", server_id}, {"connected", "1"}}));

  client.send("logoff");
  ASSERT_TRUE(client.wait_for("event=logoff", 5000, {{"status", "0"}}));
  ASSERT_TRUE(client.wait_for("event=machine", 3000, {{"id", server_id}, {"removed", "1"}}));
  client.send("login");
  const auto again = client.wait_for("event=login", kLoggedInWaitMs);
  ASSERT_TRUE(again) << client.all_output();
  EXPECT_EQ(fields_of(*again).at("result"), "1");
  EXPECT_TRUE(
      client.wait_for("event=machine", 5000, {{"id", server_id}, {"name", "Alice%20Server"}}))
      << client.all_output();

  client.send("status");
  server.send("status");
  client.drain(200);
  EXPECT_EQ(client.quit(), 0);
  EXPECT_EQ(server.quit(), 0);
  for (const HostProcess* h : {&server, &client}) {
    EXPECT_EQ(h->all_output().find("alice-secret"), std::string::npos) << "password in the log";
    EXPECT_NE(h->all_output().find("CLD_MSG_LOGIN_REQU"), std::string::npos) << "no log in mode 1";
  }
  EXPECT_NE(read_file(dir_.path() + "c/config.ini").find("user=alice"), std::string::npos);
  for (const auto& f : std::filesystem::recursive_directory_iterator(dir_.path())) {
    if (f.is_regular_file()) {
      EXPECT_EQ(read_file(f.path()).find("alice-secret"), std::string::npos) << f.path();
    }
  }
}

struct CloudEvent {
  const char* name;
  const char* command;  // %s: the client's machine id
  int error;
};

class CloudEventTest : public SessionE2E, public ::testing::WithParamInterface<CloudEvent> {};

// While logged in: a closed connection is a lost cloud (0x8005); a disabled
// account (13) and a dropped machine (15) end the session and empty the table.
TEST_P(CloudEventTest, EndsTheSessionWithItsCode) {
  const CloudEvent& c = GetParam();
  HostProcess server, client;
  start_logged_in(server, host_args(dir_.path() + "s", 0, "srv01", "Alice Server"));
  start_logged_in(client, host_args(dir_.path() + "c", 2, "cli01", "Alice Laptop"));
  const std::string server_id = machine_id("srv01");
  ASSERT_TRUE(client.wait_for("event=machine", 5000, {{"id", server_id}}));
  std::string command = c.command;
  const size_t at = command.find("%s");
  if (at != std::string::npos) command.replace(at, 2, machine_id("cli01"));
  ASSERT_EQ(cloud_.control(command).rfind("ok", 0), 0u) << command;
  ASSERT_TRUE(client.wait_for("event=status", 5000, {{"status", "-1"}})) << client.all_output();
  if (c.error != 0x8005) {
    EXPECT_TRUE(client.wait_for("event=machine", 3000, {{"id", server_id}, {"removed", "1"}}))
        << client.all_output();
  }
  client.send("status");
  ASSERT_TRUE(client.wait_for("status=", 3000, {{"last_error", std::to_string(c.error)}}))
      << client.all_output();
}

INSTANTIATE_TEST_SUITE_P(Cases, CloudEventTest,
                         ::testing::Values(CloudEvent{"ConnectionClosed", "close %s", 0x8005},
                                           CloudEvent{"AccountDisabled", "disable alice", 13},
                                           CloudEvent{"MachineDropped", "drop %s", 15}),
                         [](const auto& p) { return std::string(p.param.name); });

// The console publishes an application, a logo and new user information and
// signals the change event: the cloud assigns the id, the files take it, the
// icon goes up, and a client that logs in afterwards lists the application
// with its icon, online, and receives the logo and the user information.
TEST_F(SessionE2E, ServerPublishesAnApplicationThatALaterClientLists) {
  HostProcess server;
  start_logged_in(server, host_args(dir_.path() + "s", 0, "srv01", "Alice Server"));
  ASSERT_TRUE(server.wait_for("event=apps", 5000)) << server.all_output();
  const std::string user_dir = dir_.path() + "s/alice/";
  ASSERT_TRUE(std::filesystem::exists(user_dir + "zelkora.ini"));

  std::filesystem::create_directory(user_dir + "newapp");
  test::write_text(user_dir + "newapp.ini",
                   "[base]\nAppListNew=7\nNewAppNumber=8\n[7]\nAppName=Paint\nServerID=0\n");
  test::write_text(user_dir + "newapp/7.ini", "[app]\npath=paint.exe\n");
  test::write_text(user_dir + "newapp/7.png", "paint-icon-bytes");
  const std::string logo = "new-logo-bytes";
  test::write_text(user_dir + "logo.png", logo);
  set_ini_key(user_dir + "zelkora.ini", "logotime", "2958352");
  set_ini_key(user_dir + "zelkora.ini", "company", "Console Co");
  set_ini_key(user_dir + "zelkora.ini", "update", "true");
  const auto app = signal_until(server, "Paint");
  ASSERT_TRUE(app) << server.all_output();
  const std::string id = fields_of(*app).at("id");
  EXPECT_NE(id, "7");
  server.drain(1000);
  EXPECT_TRUE(std::filesystem::exists(user_dir + id + ".ini"));
  EXPECT_TRUE(std::filesystem::exists(user_dir + id + ".png"));
  EXPECT_FALSE(std::filesystem::exists(user_dir + "newapp/7.ini"));
  const std::string ini = read_file(user_dir + "zelkora.ini");
  EXPECT_EQ(ini.find("2958352"), std::string::npos) << "an upload is still pending:\n" << ini;

  HostProcess client;
  start_logged_in(client, host_args(dir_.path() + "c", 2, "cli01", "Alice Laptop"));
  const std::string client_dir = dir_.path() + "c/alice/";
  const auto listed = client.wait_for("event=app", 8000, {{"id", id}, {"name", "Paint"}});
  ASSERT_TRUE(listed) << client.all_output();
  client.drain(1500);
  client.send("apps");
  const auto line = client.wait_for(
      "app ", 3000, {{"id", id}, {"online", "1"}, {"icon", client_dir + id + ".png"}});
  EXPECT_TRUE(line) << client.all_output();
  EXPECT_EQ(read_file(client_dir + id + ".png"), "paint-icon-bytes");
  EXPECT_EQ(read_file(client_dir + "logo.png"), logo);
  EXPECT_NE(read_file(client_dir + "zelkora.ini").find("company=Console Co"), std::string::npos)
      << read_file(client_dir + "zelkora.ini") << "\nserver:\n"
      << read_file(user_dir + "zelkora.ini");
}

}  // namespace
}  // namespace zc::testing
