// Another program (of any account) may hold the store's machine-wide mutex as
// long as it likes: loads and saves wait for it only as long as they may, a
// store that has not loaded zelkora.ini never saves, the store worker keeps
// the arrival order behind a deferred load, and finalisation never waits.
// Also what the store creates under a permissive umask, and a planted link.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "store/store_worker.h"
#include "store/user_config.h"
#include "temp_dir.h"

namespace zc::store {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::read_text;
using test::TempDir;
using test::write_text;

long ms_since(Clock::time_point t0) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

// The lock file opened on its own, as another process does: flock then
// excludes every other open of it, this process's included.
class OtherProgramHoldsTheLock {
 public:
  OtherProgramHoldsTheLock() {
    const std::string path = std::string("/tmp/") + kUserConfigMutexName + ".lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    // Other tests' stores take it briefly now and then.
    for (int i = 0; fd_ >= 0 && i < 500 && !held_; ++i) {
      held_ = ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
      if (!held_) std::this_thread::sleep_for(10ms);
    }
  }
  ~OtherProgramHoldsTheLock() { release(); }
  bool held() const { return held_; }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    held_ = false;
  }

 private:
  int fd_ = -1;
  bool held_ = false;
};

constexpr const char* kIni =
    "[base]\nAccountName=acct\nAppList=5\n[5]\nAppName=Five\n[info]\noem=P\n";

TEST(StoreLock, AHeldLockDefersTheLoadAndNothingIsSavedBeforeIt) {
  TempDir dir;
  write_text(dir.file("zelkora.ini"), kIni);
  CUserConfig store;
  store.set_lock_wait_ms(150);
  OtherProgramHoldsTheLock other;
  ASSERT_TRUE(other.held());
  const auto t0 = Clock::now();
  store.set_user_dir(dir.path());
  EXPECT_LT(ms_since(t0), 1000);
  EXPECT_FALSE(store.loaded());
  EXPECT_TRUE(store.get_apps().empty());
  store.set_product("local");
  EXPECT_FALSE(store.save_user_config());
  other.release();
  EXPECT_FALSE(store.save_user_config());  // still not loaded: it would drop the other keys
  EXPECT_EQ(read_text(dir.file("zelkora.ini")), kIni);
  EXPECT_TRUE(store.load_user_config());
  EXPECT_EQ(store.get_apps().size(), 1u);
  store.set_product("local");
  EXPECT_TRUE(store.save_user_config());
  const std::string after = read_text(dir.file("zelkora.ini"));
  EXPECT_NE(after.find("AccountName=acct"), std::string::npos);
  EXPECT_NE(after.find("oem=local"), std::string::npos);
}

TEST(StoreLock, TheWorkerRunsLaterTasksAfterTheDeferredLoadInArrivalOrder) {
  TempDir dir;
  write_text(dir.file("zelkora.ini"), kIni);
  CUserConfig store;
  StoreWorker worker(store);
  ASSERT_TRUE(worker.start());
  OtherProgramHoldsTheLock other;
  ASSERT_TRUE(other.held());
  std::atomic<int> step{0};
  std::string seen_product;
  size_t seen_apps = 0;
  worker.post([&] { store.set_user_dir(dir.path()); });
  worker.post([&] {  // a comparing answer: must see the file's values
    seen_product = store.get_product();
    seen_apps = store.get_apps().size();
    step = step == 0 ? 1 : -1;
  });
  worker.post([&] { step = step == 1 ? 2 : -1; });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(step.load(), 0);  // everything waits behind the load
  other.release();
  ASSERT_TRUE(worker.wait_idle(5000));
  EXPECT_EQ(step.load(), 2);
  EXPECT_EQ(seen_product, "P");
  EXPECT_EQ(seen_apps, 1u);
}

TEST(StoreLock, StopAndDestructionDoNotWaitForTheHolder) {
  TempDir dir;
  write_text(dir.file("zelkora.ini"), kIni);
  OtherProgramHoldsTheLock other;
  ASSERT_TRUE(other.held());
  const auto t0 = Clock::now();
  {
    CUserConfig store;
    StoreWorker worker(store);
    ASSERT_TRUE(worker.start());
    std::atomic<bool> later_ran{false};
    worker.post([&] { store.set_user_dir(dir.path()); });
    worker.post([&] { later_ran = true; });
    std::this_thread::sleep_for(200ms);
    worker.stop();
    EXPECT_FALSE(later_ran.load());  // dropped at finalisation
    EXPECT_FALSE(store.save_user_config());
  }
  EXPECT_LT(ms_since(t0), 1500);
  EXPECT_EQ(read_text(dir.file("zelkora.ini")), kIni);
}

// Whatever the umask, nothing the store creates is world-writable.
TEST(StoreModes, UmaskZeroCreatesNoWorldWritableDirectoryOrFile) {
  TempDir dir;
  const mode_t saved = ::umask(0);
  const std::string user_dir = dir.file("alice/");
  {
    CUserConfig store;
    store.set_user_dir(user_dir);
    store.set_product("P");
    EXPECT_TRUE(store.save_user_config());
    EXPECT_TRUE(store.save_logo("png", 3));
  }
  ::umask(saved);
  for (const std::string& path : {user_dir, user_dir + "zelkora.ini", user_dir + "logo.png"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & S_IWOTH, 0u) << path;
    EXPECT_EQ(st.st_mode & S_IWGRP, static_cast<mode_t>(S_IWGRP)) << path;  // the group shares it
  }
}

TEST(StoreModes, APlantedLinkInPlaceOfZelkoraIniIsNotFollowed) {
  TempDir dir;
  TempDir elsewhere;
  const std::string target = elsewhere.file("victim");
  write_text(target, "untouched");
  ASSERT_EQ(::symlink(target.c_str(), dir.file("zelkora.ini").c_str()), 0);
  CUserConfig store;
  store.set_user_dir(dir.path());
  store.set_product("P");
  EXPECT_FALSE(store.save_user_config());
  EXPECT_EQ(read_text(target), "untouched");
  struct stat st {};
  ASSERT_EQ(::lstat(dir.file("zelkora.ini").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

}  // namespace
}  // namespace zc::store
