#include "store/user_config.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "temp_dir.h"

namespace zc::store {
namespace {

using test::read_text;
using test::TempDir;
using test::write_text;

// Keeps the order of the list and any duplicates, so comparing the result checks order as well as
// membership.
std::vector<uint64_t> ids_of(const std::vector<AppRecord>& apps) {
  std::vector<uint64_t> ids;
  for (const AppRecord& a : apps) ids.push_back(a.id);
  return ids;
}

struct ConfigCase {
  // Becomes the suffix of the test's name, so gtest needs it unique and made of letters, digits or
  // underscores.
  const char* name;
  const char* zelkora_ini;
  std::function<void(const CUserConfig&)> check;
};

class ConfigRead : public testing::TestWithParam<ConfigCase> {};

TEST_P(ConfigRead, ReadsFieldsAndList) {
  TempDir dir;
  write_text(dir.file("zelkora.ini"), GetParam().zelkora_ini);
  CUserConfig store;
  // This call alone reads the file, so the text has to be on disk before it.
  store.set_user_dir(dir.path());
  GetParam().check(store);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigRead,
    testing::Values(
        ConfigCase{"CommentAfterValueWithCrLf", "[info]\r\noem = X # note\r\n",
                   [](const CUserConfig& s) { EXPECT_EQ(s.get_product(), "X"); }},
        ConfigCase{"EmptyAndMissingAccountKeys", "[base]\r\nAutoAccount=\r\n",
                   [](const CUserConfig& s) {
                     EXPECT_EQ(s.get_AutoAccount(), "1");
                     EXPECT_EQ(s.get_UsePreConnect(), "1");
                     EXPECT_EQ(s.get_SameAccount(), 0);
                   }},
        ConfigCase{"OnlyLowerCaseTrueIsTrue", "[info]\nupdate=TRUE\n[base]\ngotapplist=true\n",
                   [](const CUserConfig& s) {
                     EXPECT_FALSE(s.get_update());
                     EXPECT_TRUE(s.get_gotapplist());
                   }},
        ConfigCase{"LeadingNumbers",
                   "[base]\nlogotime=abc\nusertime=12.5x\nAppList=9\n[9]\nServerID=12abc\n",
                   [](const CUserConfig& s) {
                     EXPECT_EQ(s.get_logotime(), 0);
                     EXPECT_EQ(s.get_usertime(), 12.5);
                     ASSERT_EQ(s.get_apps().size(), 1u);
                     EXPECT_EQ(s.get_apps()[0].ServerID, 12);
                   }},
        ConfigCase{"BeyondThirtyTwoBits",
                   "[base]\nSameAccount=4294967296\nAppList=9,10\n[9]\nServerID=4294967301\n"
                   "[10]\nServerID=-5\n",
                   [](const CUserConfig& s) {
                     EXPECT_EQ(s.get_SameAccount(), 0);
                     ASSERT_EQ(s.get_apps().size(), 2u);
                     EXPECT_EQ(s.get_apps()[0].ServerID, 4294967301LL);
                     EXPECT_EQ(s.get_apps()[1].ServerID, -5);  // an older 32-bit value
                   }},
        ConfigCase{"CommaRunsInAppList",
                   "[base]\nAppList=,5,,7,\n[5]\nAppName=Word\nLastTimeIcon=2958352\n",
                   [](const CUserConfig& s) {
                     EXPECT_EQ(ids_of(s.get_apps()), (std::vector<uint64_t>{5, 7}));
                     EXPECT_EQ(s.get_apps()[0].AppName, "Word");
                     EXPECT_EQ(s.get_icon_pending_app_ids(), std::vector<uint64_t>{5});
                   }},
        ConfigCase{"MalformedLineInsideBase",
                   "[info]\noem=X\n[base]\nAccountName=a\nnot a key\nAccountPass=p\n",
                   [](const CUserConfig& s) {
                     EXPECT_EQ(s.get_product(), "X");
                     EXPECT_EQ(s.get_AccountName(), "");
                     EXPECT_EQ(s.get_AccountPass(), "");
                   }},
        ConfigCase{"TwoBaseHeaders",
                   "[base]\nAccountName=first\nAutoAccount=0\n[base]\nAccountPass=second\n",
                   [](const CUserConfig& s) {
                     EXPECT_EQ(s.get_AccountName(), "");
                     EXPECT_EQ(s.get_AutoAccount(), "1");
                     EXPECT_EQ(s.get_AccountPass(), "second");
                   }}),
    [](const testing::TestParamInfo<ConfigCase>& p) { return std::string(p.param.name); });

class UserConfigTest : public testing::Test {
 protected:
  // TempDir leaves its path empty when the directory can't be made. Stopping here keeps the tests
  // from writing zelkora.ini into the working directory.
  void SetUp() override { ASSERT_FALSE(dir.path().empty()); }
  std::string ini() const { return read_text(dir.file("zelkora.ini")); }

  TempDir dir;
};

TEST_F(UserConfigTest, EmptyAppListLeavesTheListInMemory) {
  write_text(dir.file("zelkora.ini"), "[base]\nAppList=5\n[5]\nAppName=Word\n");
  CUserConfig store;
  store.set_user_dir(dir.path());
  // The file changes behind the store's back. A plain reload that finds an empty AppList keeps the
  // apps already in memory.
  write_text(dir.file("zelkora.ini"), "[base]\nAppList=\n");
  store.load_user_config();
  EXPECT_EQ(ids_of(store.get_apps()), std::vector<uint64_t>{5});
  store.set_user_dir(dir.path());  // a switch resets the list first
  EXPECT_TRUE(store.get_apps().empty());
}

TEST_F(UserConfigTest, SaveWritesTheGoldenLayoutAndKeepsOtherKeys) {
  write_text(dir.file("zelkora.ini"), "top=1\n[custom]\nx=1 # kept\n");
  CUserConfig store;
  store.set_user_dir(dir.path());
  store.set_user_info({"P", "C", "N", "1", "e@x"});
  store.set_logotime(kPendingUploadMark);
  store.set_usertime(1.5);
  store.set_gotapplist(true);
  store.add_app({7, 1.25, 0, 4294967301LL, "Word"});
  store.add_app({12, 0, 0, -1, "Excel"});
  ASSERT_TRUE(store.save_user_config());
  // Sections and keys come out in byte order, so "12" precedes "7" and capitals precede small
  // letters, while AppList keeps the order of adding. The unknown section survives with its value,
  // but the comment after the value does not.
  EXPECT_EQ(ini(),
            "top=1\n"
            "[12]\nAppName=Excel\nLastTimeCfg=0\nLastTimeIcon=0\nServerID=-1\n"
            "[7]\nAppName=Word\nLastTimeCfg=1.25\nLastTimeIcon=0\nServerID=4294967301\n"
            "[base]\nAccountName=\nAccountPass=\nAppList=7,12\nAutoAccount=1\nSameAccount=0\n"
            "UsePreConnect=1\ngotapplist=true\nlogotime=2958352\nusertime=1.5\n"
            "[custom]\nx=1\n"
            "[info]\ncompany=C\ncontact=N\nemail=e@x\noem=P\nphone=1\nupdate=false\n");
}

TEST_F(UserConfigTest, SaveNeverChangesTheAccountKeys) {
  write_text(dir.file("zelkora.ini"),
             "[base]\nSameAccount=3\nAccountName=acct\nAccountPass=s3cret\nAutoAccount=0\n"
             "UsePreConnect=0\n");
  CUserConfig store;
  store.set_user_dir(dir.path());
  store.set_user_info({"changed", "changed", "changed", "changed", "changed"});
  store.set_update(true);
  store.add_app({1, 0, 0, 2, "A"});
  ASSERT_TRUE(store.save_user_config());
  // The second save starts from a file the first one wrote, so a loss that builds up over saves
  // would show as well.
  ASSERT_TRUE(store.save_user_config());
  // Read through CIniFile with neutral fallbacks: a lost AutoAccount gives "" here, whereas
  // CUserConfig would hide the loss behind its default.
  CIniFile back(dir.file("zelkora.ini"));
  ASSERT_TRUE(back.load());
  EXPECT_EQ(back.get_string("base", "AccountName", ""), "acct");
  EXPECT_EQ(back.get_string("base", "AccountPass", ""), "s3cret");
  EXPECT_EQ(back.get_int("base", "SameAccount", 0), 3);
  EXPECT_EQ(back.get_string("base", "AutoAccount", ""), "0");
  EXPECT_EQ(back.get_string("base", "UsePreConnect", ""), "0");
  EXPECT_EQ(store.get_AccountPass(), "s3cret");
}

TEST_F(UserConfigTest, FullServerIdSurvivesSaveAndLoad) {
  // Above 2^53, so passing through a double or 32 bits on the way to the file and back would
  // change it. The app id below is the largest uint64_t, which a signed conversion would turn into
  // -1.
  const int64_t machine = 0x1234567890ABCDEFLL;
  {
    CUserConfig store;
    store.set_user_dir(dir.path());
    store.add_app({0xFFFFFFFFFFFFFFFFULL, 3.5, kPendingUploadMark, machine, "Big"});
    ASSERT_TRUE(store.save_user_config());
  }
  CUserConfig store;
  store.set_user_dir(dir.path());
  ASSERT_EQ(store.get_apps().size(), 1u);
  EXPECT_EQ(store.get_apps()[0],
            (AppRecord{0xFFFFFFFFFFFFFFFFULL, 3.5, kPendingUploadMark, machine, "Big"}));
}

TEST_F(UserConfigTest, MalformedFileIsNotOverwritten) {
  const std::string text = "[info]\noem=X\n[base]\nAccountPass=p\n???\n[5]\nAppName=W\n";
  write_text(dir.file("zelkora.ini"), text);
  {
    CUserConfig store;
    store.set_user_dir(dir.path());
    store.set_product("Y");
    // Saving would drop whatever could not be parsed, so it is refused. The new product name still
    // stands in memory.
    EXPECT_FALSE(store.save_user_config());
    EXPECT_EQ(store.get_product(), "Y");
  }
  // Compared after the store is destroyed, so a write from its destructor would be noticed too.
  EXPECT_EQ(ini(), text);
}

TEST_F(UserConfigTest, SwitchCreatesTheUserDirectoryAndNothingIsWrittenWithoutOne) {
  CUserConfig store;
  EXPECT_FALSE(store.save_user_config());  // no user directory yet
  EXPECT_FALSE(store.save_logo("x", 1));
  const std::string user_dir = dir.file("alice/");
  store.set_user_dir(user_dir);
  EXPECT_EQ(store.user_dir(), user_dir);
  // The largest id must be printed unsigned; as a signed number the file would be called -1.png.
  EXPECT_EQ(store.app_icon_path(18446744073709551615ULL), user_dir + "18446744073709551615.png");
  EXPECT_EQ(store.new_app_cfg_path(3), user_dir + "newapp/3.ini");
  EXPECT_TRUE(store.save_user_config());
  EXPECT_FALSE(read_text(user_dir + "zelkora.ini").empty());
  // Without a user directory the path is empty rather than a bare "3.ini", which would point into
  // the working directory.
  store.reset();
  EXPECT_EQ(store.app_cfg_path(3), "");
}

}  // namespace
}  // namespace zc::store

namespace zc::store {
namespace {

// Host threads, the receive thread and the watcher meet in one store.
TEST(UserConfigThreads, ConcurrentCallersSeeConsistentRecords) {
  TempDir dir;
  CUserConfig store;
  store.set_user_dir(dir.path());
  constexpr int kRounds = 200;
  std::thread receiver([&] {
    for (int i = 0; i < kRounds; ++i) {
      // The name depends on the id alone, so however the threads interleave, app 3 can only be
      // called App3. A record mixed from two updates would break that.
      store.add_app({static_cast<uint64_t>(i % 7), 1, 1, i, "App" + std::to_string(i % 7)});
      store.set_logotime(i);
      store.save_user_config();
    }
  });
  std::thread watcher([&] {
    for (int i = 0; i < kRounds; ++i) {
      store.load_user_config();
      store.prune_apps(std::vector<uint64_t>{0, 1, 2, 3, 4, 5});
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    AppRecord r;
    // App 3 may not have been added yet, so not finding it is no failure.
    if (store.find_app(3, r)) {
      EXPECT_EQ(r.AppName, "App3");
    }
    std::string path;
    double time = 0;
    store.get_logo(path, time);
    (void)store.get_user_info();
  }
  receiver.join();
  watcher.join();
  // The ids are i % 7, that is 0 to 6, so more than seven records would mean an id was stored
  // twice. Fewer are possible, depending on which thread came last.
  EXPECT_LE(store.get_apps().size(), 7u);
}

}  // namespace
}  // namespace zc::store
