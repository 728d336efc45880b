// Two processes load and save the same zelkora.ini under the named mutex.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "store/user_config.h"
#include "temp_dir.h"

namespace zc::store {
namespace {

constexpr int kRounds = 300;
constexpr int kAppsPerSave = 5;

// Every save writes one tag into the product and all application names, so a
// read that mixes two saves, or sees part of one, shows two tags or none.
int hammer(const std::string& dir, int child) {
  CUserConfig store;  // created after the fork: its own lock file handle
  store.set_user_dir(dir);
  for (int round = 0; round < kRounds; ++round) {
    if (!store.load_user_config()) {
      std::fprintf(stderr, "child %d round %d: file did not parse\n", child, round);
      return 1;
    }
    const std::string seen = store.get_product();
    const std::vector<AppRecord> apps = store.get_apps();
    bool whole = !seen.empty() && apps.size() == kAppsPerSave;
    for (const AppRecord& app : apps) whole = whole && app.AppName == seen;
    if (!whole || store.get_AccountName() != "acct" || store.get_AccountPass() != "s3cret") {
      std::fprintf(stderr, "child %d round %d: torn or mixed read (product '%s', %zu apps)\n",
                   child, round, seen.c_str(), apps.size());
      return 1;
    }
    const std::string tag = "c" + std::to_string(child) + "-" + std::to_string(round);
    store.set_product(tag);
    store.prune_apps({});
    for (int j = 0; j < kAppsPerSave; ++j) {
      store.add_app({static_cast<uint64_t>(child * 100 + j), 0, 0, child, tag});
    }
    if (!store.save_user_config()) {
      std::fprintf(stderr, "child %d round %d: save failed\n", child, round);
      return 1;
    }
  }
  return 0;
}

TEST(UserConfigCrossProcess, EveryReadSeesOneWholeSave) {
  test::TempDir dir;
  std::string initial =
      "[base]\nAccountName=acct\nAccountPass=s3cret\nAppList=1,2,3,4,5\n[info]\noem=init\n";
  for (int id = 1; id <= kAppsPerSave; ++id) {
    initial += "[" + std::to_string(id) + "]\nAppName=init\n";
  }
  test::write_text(dir.file("zelkora.ini"), initial);

  pid_t children[2];
  for (int k = 0; k < 2; ++k) {
    children[k] = ::fork();
    ASSERT_GE(children[k], 0);
    if (children[k] == 0) ::_exit(hammer(dir.path(), k));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (pid_t pid : children) {
    int status = 0;
    pid_t done = 0;
    while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (done == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "child " << pid << " did not finish in time";
      continue;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << pid;
  }
}

}  // namespace
}  // namespace zc::store
