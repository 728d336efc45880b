#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "store/app_query.h"
#include "store/app_sync.h"
#include "store/user_config.h"
#include "temp_dir.h"

namespace zc::store {
namespace {

using test::read_text;
using test::TempDir;
using test::write_text;

class AppListTest : public testing::Test {
 protected:
  void SetUp() override { store.set_user_dir(dir.path()); }

  // Asks twice: the first call offers no room, so it returns kResultOk just when nothing is listed
  // and otherwise leaves the needed number in count. The second call gets a buffer of exactly that
  // size and must succeed.
  std::vector<AppInfoEntry> app_info(std::vector<uint64_t> online, bool client_side) {
    uint16_t count = 0;
    if (request_app_info(store, online, client_side, &count, nullptr) == kResultOk) return {};
    std::vector<AppInfoEntry> out(count);
    EXPECT_EQ(request_app_info(store, online, client_side, &count, out.data()), kResultOk);
    EXPECT_EQ(count, out.size());
    return out;
  }

  // Declared before the store, so the directory object outlives it on destruction.
  TempDir dir;
  CUserConfig store;
};

std::vector<std::string> names(const std::vector<AppInfoEntry>& entries) {
  std::vector<std::string> out;
  for (const AppInfoEntry& e : entries) out.emplace_back(e.AppName);
  return out;
}

TEST_F(AppListTest, SameNamesMergeOnTheClientSideOnly) {
  store.add_app({1, 0, 0, 10, "Word"});
  store.add_app({2, 0, 0, 20, "WORD"});
  store.add_app({3, 0, 0, 30, ""});  // never shown
  // Server 20 is online and server 10 is not. The merged entry keeps id 1 from the first record
  // but takes its online state from the second.
  auto client = app_info({20}, true);
  ASSERT_EQ(client.size(), 1u);
  // The unary plus passes a copy of the field, since a reference cannot be bound to a member of a
  // packed struct.
  EXPECT_EQ(+client[0].app_id, 1u);
  EXPECT_EQ(+client[0].online, 1);  // online through the second server
  auto server = app_info({20}, false);
  ASSERT_EQ(server.size(), 2u);
  EXPECT_EQ(+server[0].app_id, 2u);  // online first
  EXPECT_EQ(+server[1].online, 0);
}

TEST_F(AppListTest, SortsOnlineFirstThenByFirstLetter) {
  store.add_app({1, 0, 0, 10, "alpha"});
  store.add_app({2, 0, 0, 10, "Beta"});
  store.add_app({3, 0, 0, 20, "zeta"});
  store.add_app({4, 0, 0, 10, "apple"});
  store.add_app({5, 0, 0, 10, "Bob"});
  // Plain byte order would put "Beta" and "Bob" before "alpha"; here the first letter counts
  // without its case. "zeta" leads because its server, 20, is the one online.
  EXPECT_EQ(names(app_info({20}, true)),
            (std::vector<std::string>{"zeta", "alpha", "apple", "Beta", "Bob"}));
}

TEST_F(AppListTest, CountTooSmallReportsTheNumberNeeded) {
  uint16_t count = 0;
  EXPECT_EQ(request_app_info(store, {}, true, &count, nullptr), kResultOk);  // nothing listed
  store.add_app({1, 0, 0, 10, "A"});
  store.add_app({2, 0, 0, 10, "B"});
  EXPECT_EQ(request_app_info(store, {}, true, &count, nullptr), kResultTooSmall);
  EXPECT_EQ(count, 2);
  AppInfoEntry entries[3];
  // The fill pattern makes a write to any slot visible.
  std::memset(entries, 0x5A, sizeof entries);
  count = 1;
  EXPECT_EQ(request_app_info(store, {}, true, &count, entries), kResultTooSmall);
  EXPECT_EQ(+entries[0].app_id, 0x5A5A5A5A5A5A5A5AULL);  // nothing written
  count = 3;
  EXPECT_EQ(request_app_info(store, {}, true, &count, entries), kResultOk);
  // On success count stays at the capacity of 3 although two entries were written, so a caller
  // cannot read the number of entries from it. The third slot keeps its pattern.
  EXPECT_EQ(count, 3);
  EXPECT_EQ(+entries[1].app_id, 2u);
  EXPECT_EQ(+entries[2].app_id, 0x5A5A5A5A5A5A5A5AULL);
}

TEST_F(AppListTest, EntryFieldsAndIconPath) {
  const std::string long_name(60, 'n');
  store.add_app({7, 0, 4.5, 10, long_name});
  store.add_app({8, 0, 0, 10, "NoIcon"});
  write_text(dir.file("7.png"), "png");
  auto entries = app_info({10}, false);
  // Both applications are online and their names start with the same letter, so they stay in the
  // order they were added.
  ASSERT_EQ(entries.size(), 2u);
  // The 60-character name is cut to 40 characters.
  EXPECT_EQ(std::string(entries[0].AppName), long_name.substr(0, 40));
  EXPECT_EQ(std::string(entries[0].icon_path), dir.file("7.png"));
  EXPECT_EQ(+entries[0].LastTimeIcon, 4.5);
  EXPECT_STREQ(entries[1].icon_path, "");
}

TEST_F(AppListTest, IconPathThatDoesNotFitIsEmpty) {
  // The directory name, slash, 20-digit id and ".png" make 230 + 1 + 20 + 4 = 255 characters, and
  // the temporary directory's own path brings the total past 259. One longer name would not do, as
  // file systems commonly limit a single name to 255 bytes.
  std::string deep = dir.path() + std::string(230, 'd') + "/";
  ASSERT_TRUE(std::filesystem::create_directory(deep));
  CUserConfig deep_store;
  deep_store.set_user_dir(deep);
  const uint64_t id = 18446744073709551615ULL;
  deep_store.add_app({id, 0, 0, 1, "Deep"});
  write_text(deep_store.app_icon_path(id), "png");
  ASSERT_GT(deep_store.app_icon_path(id).size(), 259u);
  uint16_t count = 1;
  AppInfoEntry entry;
  // A path that is too long does not fail the request; the entry is delivered without an icon.
  ASSERT_EQ(request_app_info(deep_store, {}, false, &count, &entry), kResultOk);
  EXPECT_STREQ(entry.icon_path, "");
}

// The result includes the application asked about, so "Excel", which has no namesake, yields one
// entry. An unknown id is a success with count 0.
TEST_F(AppListTest, GetSameApp) {
  store.add_app({1, 0, 0, 10, "Word"});
  store.add_app({2, 0, 0, 20, "Excel"});
  store.add_app({3, 0, 0, 30, "WORD"});
  store.add_app({4, 0, 0, 40, "word"});
  SameAppEntry slots[2];
  std::memset(slots, 0x5A, sizeof slots);
  int count = 2;
  EXPECT_EQ(get_same_app(store, 99, slots, &count), kResultOk);
  EXPECT_EQ(count, 0);
  count = 1;
  // Three records match but there is room for one. Unlike request_app_info, this call fills the
  // slots it was given before reporting kResultTooSmall, and on success it sets count to the
  // number written.
  EXPECT_EQ(get_same_app(store, 3, slots, &count), kResultTooSmall);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(+slots[0].ServerID, 10u);
  EXPECT_EQ(+slots[0].app_id, 1u);
  EXPECT_EQ(+slots[1].app_id, 0x5A5A5A5A5A5A5A5AULL);
  count = 2;
  EXPECT_EQ(get_same_app(store, 2, slots, &count), kResultOk);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(+slots[0].app_id, 2u);
}

TEST_F(AppListTest, ListOperations) {
  store.add_app({1, 1, 1, 10, "A"});
  store.add_app({2, kPendingUploadMark, 0, 20, "B"});
  store.add_app({1, 5, kPendingUploadMark, 11, "A2"});  // a listed id is updated, not doubled
  ASSERT_EQ(store.get_apps().size(), 2u);
  EXPECT_EQ(store.get_apps()[0], (AppRecord{1, 5, kPendingUploadMark, 11, "A2"}));
  // The mark in the second field of a record means pending settings, in the third a pending icon.
  // The update above gave id 1 the icon mark, while id 2 was added with the settings mark.
  EXPECT_EQ(store.get_cfg_pending_app_ids(), std::vector<uint64_t>{2});
  EXPECT_EQ(store.get_icon_pending_app_ids(), std::vector<uint64_t>{1});
  store.update_app(99, 0, 0, 0, "none");  // unknown: nothing
  store.update_app(2, 3, 4, 21, "B2");
  AppRecord r;
  ASSERT_TRUE(store.find_app(2, r));
  EXPECT_EQ(r, (AppRecord{2, 3, 4, 21, "B2"}));
  // Id 5 is not listed and pruning does not add it. The first call removes id 1 and returns true;
  // the second finds nothing to remove and returns false.
  const uint64_t keep[] = {2, 5};
  EXPECT_TRUE(store.prune_apps(keep));
  EXPECT_FALSE(store.prune_apps(keep));
  EXPECT_FALSE(store.find_app(1, r));
}

TEST_F(AppListTest, NewAppFileEmptyValuesEmptyTheLists) {
  write_text(dir.file("newapp.ini"),
             "[base]\nNewAppNumber=4\nAppListNew=,31,\nAppListDel=3000000000,8\n[31]\nAppName=N\n");
  // The empty pieces around the commas in ",31," are skipped, and 3000000000 shows that ids may
  // exceed 32 signed bits.
  store.load_new_app_file();
  EXPECT_EQ(store.get_NewAppNumber(), 4);
  ASSERT_EQ(store.get_new_apps().size(), 1u);
  EXPECT_EQ(store.get_new_apps()[0].AppName, "N");
  EXPECT_EQ(store.get_new_app_ids(), std::vector<uint64_t>{31});
  store.remove_app(8);  // not listed: leaves the deleted-id list instead
  EXPECT_EQ(store.get_deleted_app_ids(), std::vector<uint64_t>{3000000000ULL});
  write_text(dir.file("newapp.ini"), "[base]\nNewAppNumber=\nAppListNew=\nAppListDel=\n");
  // Loading replaces the earlier lists instead of adding to them, and an empty number reads as 1.
  store.load_new_app_file();
  EXPECT_EQ(store.get_NewAppNumber(), 1);
  EXPECT_TRUE(store.get_new_apps().empty());
  EXPECT_TRUE(store.get_deleted_app_ids().empty());
}

TEST_F(AppListTest, NewAppFileRoundTripsLargeIds) {
  write_text(dir.file("newapp.ini"),
             "[base]\nNewAppNumber=9\nAppListNew=40\nAppListDel=2147483648,18446744073709551615\n"
             "[40]\nAppName=New\nServerID=-2\n[old]\nx=1\n");
  store.load_new_app_file();
  ASSERT_TRUE(store.save_new_app_file());
  EXPECT_EQ(read_text(dir.file("newapp.ini")),
            "[40]\nAppName=New\nLastTimeCfg=0\nLastTimeIcon=0\nServerID=-2\nServerID64=-2\n"
            "[base]\nAppListDel=2147483648,18446744073709551615\nAppListNew=40\nNewAppNumber=9\n");
  store.load_new_app_file();
  EXPECT_EQ(store.take_deleted_app_ids(),
            (std::vector<uint64_t>{2147483648ULL, 18446744073709551615ULL}));
  EXPECT_TRUE(store.take_deleted_app_ids().empty());
}

// get_logo returns 0 when there is a logo and 1 when there is none. A file without a time and a
// time without a file both count as none; on_download_logo supplies the two together.
TEST_F(AppListTest, LogoNeedsATimeAndAFile) {
  std::string path;
  double time = -1;
  write_text(dir.file("logo.png"), "png");
  EXPECT_EQ(store.get_logo(path, time), 1);  // logotime 0
  store.set_logotime(5);
  EXPECT_EQ(store.get_logo(path, time), 0);
  EXPECT_EQ(path, dir.file("logo.png"));
  EXPECT_EQ(time, 5);
  std::filesystem::remove(dir.file("logo.png"));
  EXPECT_EQ(store.get_logo(path, time), 1);
  on_download_logo(store, 6, "new logo");
  EXPECT_EQ(read_text(dir.file("logo.png")), "new logo");
  EXPECT_EQ(store.get_logo(path, time), 0);
  EXPECT_EQ(time, 6);
}

}  // namespace
}  // namespace zc::store
