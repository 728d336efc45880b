// A client that is already logged in learns a newly published application at
// its next periodic sync (every 300 watcher turns, about 30 s).
#include <filesystem>
#include <optional>

#include "e2e/session_fixture.h"

namespace zc::testing {
namespace {

TEST_F(SessionE2E, LoggedInClientListsANewApplicationAtItsNextSync) {
  HostProcess server, client;
  start_logged_in(server, host_args(dir_.path() + "s", 0, "srv01", "Alice Server"));
  start_logged_in(client, host_args(dir_.path() + "c", 2, "cli01", "Alice Laptop"));
  ASSERT_TRUE(client.wait_for("event=apps", 5000, {{"count", "1"}})) << client.all_output();

  const std::string user_dir = dir_.path() + "s/alice/";
  std::filesystem::create_directory(user_dir + "newapp");
  test::write_text(user_dir + "newapp.ini",
                   "[base]\nAppListNew=3\nNewAppNumber=4\n[3]\nAppName=Calc\nServerID=0\n");
  test::write_text(user_dir + "newapp/3.ini", "[app]\npath=calc.exe\n");
  test::write_text(user_dir + "newapp/3.png", "calc-icon");
  std::optional<std::string> published;
  for (int i = 0; i < 4 && !published; ++i) {
    // Signalled again in case another process of the machine took the signal.
    server.send("signal-change");
    published = server.wait_for("event=app", 2500, {{"name", "Calc"}});
  }
  ASSERT_TRUE(published) << server.all_output();
  const std::string id = fields_of(*published).at("id");

  const auto listed = client.wait_for("event=app", 45000, {{"id", id}, {"name", "Calc"}});
  ASSERT_TRUE(listed) << client.all_output();
  EXPECT_EQ(fields_of(*listed).at("online"), "1");
}

}  // namespace
}  // namespace zc::testing
