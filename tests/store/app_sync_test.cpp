#include "store/app_sync.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "log/debug_log.h"
#include "platform/file.h"
#include "temp_dir.h"

namespace zc::store {
namespace {

using test::read_text;
using test::TempDir;
using test::write_text;

class AppSyncTest : public testing::Test {
 protected:
  void SetUp() override { store.set_user_dir(dir.path()); }

  // The state another instance reads from the files.
  std::vector<AppRecord> saved_apps() {
    CUserConfig other;
    other.set_user_dir(dir.path());
    return other.get_apps();
  }

  TempDir dir;
  CUserConfig store;
};

TEST_F(AppSyncTest, CheckAppListAddsRenamesPrunesAndAsksForFiles) {
  store.add_app({1, 5, 5, 10, "WORD"});
  store.add_app({2, 5, 5, 10, "Excel"});
  store.add_app({3, 0, 0, 10, "Gone"});
  write_text(dir.file("1.ini"), "cfg");
  write_text(dir.file("1.png"), "icon");
  write_text(dir.file("3.png"), "icon");
  // Id 1 has equal times and both files, so nothing is fetched for it. Id 2 has a different time
  // and no files, id 3 is missing from the answer and id 4 is new.
  const CloudApp listed[] = {{1, 10, "Word", 5, 5}, {2, 10, "Calc", 9, 5}, {4, 40, "New", 1, 1}};
  CheckAppListResult r = on_check_applist(store, listed, true);
  EXPECT_EQ(r.download_settings, (std::vector<uint64_t>{2, 4}));
  EXPECT_EQ(r.download_icons, (std::vector<uint64_t>{2, 4}));
  auto apps = store.get_apps();
  ASSERT_EQ(apps.size(), 3u);
  EXPECT_EQ(apps[0].AppName, "WORD");  // same name ignoring case: kept
  // The new name is taken at once, but the times stay at 5 although the answer says 9. They must
  // not advance before the download, or the old settings would pass for current; id 4 starts with
  // 0 for the same reason.
  EXPECT_EQ(apps[1], (AppRecord{2, 5, 5, 10, "Calc"}));
  EXPECT_EQ(apps[2], (AppRecord{4, 0, 0, 40, "New"}));
  EXPECT_TRUE(platform::is_regular_file(dir.file("3.png")));  // pruned, files stay
  EXPECT_EQ(saved_apps(), apps);  // changed and downloads pending: saved
  EXPECT_FALSE(store.get_gotapplist());

  r = on_check_applist(store, listed, false);  // the client side downloads no settings
  EXPECT_TRUE(r.download_settings.empty());
  // With no settings left to fetch the list counts as received, even though the test has not
  // supplied icons for 2 and 4.
  EXPECT_TRUE(store.get_gotapplist());
}

TEST_F(AppSyncTest, DownloadsWriteFilesAndTimes) {
  store.add_app({1, 0, 0, 10, "Old"});
  // Id 9 is not in the list: its settings file is still written, but no record is created for it.
  const DownloadedSettings entries[] = {{1, "Renamed", 7, "cfg-1"}, {9, "Unknown", 7, "cfg-9"}};
  on_download_applist(store, entries);
  EXPECT_EQ(read_text(dir.file("1.ini")), "cfg-1");
  EXPECT_EQ(read_text(dir.file("9.ini")), "cfg-9");
  on_download_appicon(store, 1, 8, "icon-1");
  EXPECT_EQ(read_text(dir.file("1.png")), "icon-1");
  EXPECT_EQ(saved_apps(), (std::vector<AppRecord>{{1, 7, 8, 10, "Renamed"}}));
  EXPECT_TRUE(store.get_gotapplist());
}

TEST_F(AppSyncTest, UploadOfNewAppMovesItsFilesEvenWhenItsRecordIsGone) {
  std::filesystem::create_directory(dir.file("newapp"));
  write_text(dir.file("newapp.ini"), "[base]\nAppListNew=31\n[31]\nAppName=Mine\nServerID=5\n");
  store.load_new_app_file();
  write_text(store.new_app_cfg_path(31), "cfg");
  write_text(store.new_app_icon_path(31), "icon");
  // A leftover file under the new id must give way to the moved one.
  write_text(dir.file("500.ini"), "stale");
  std::string name, bytes;
  ASSERT_TRUE(read_new_app_upload(store, 31, name, bytes));
  EXPECT_EQ(name, "Mine");
  EXPECT_EQ(bytes, "cfg");

  // The local id 31 becomes 500. The record gets settings time 3 and a pending mark for its icon,
  // which still has to be uploaded.
  on_upload_app_new(store, 31, 500, 3);
  EXPECT_EQ(saved_apps(), (std::vector<AppRecord>{{500, 3, kPendingUploadMark, 5, "Mine"}}));
  EXPECT_EQ(read_text(dir.file("500.ini")), "cfg");
  EXPECT_EQ(read_text(dir.file("500.png")), "icon");
  EXPECT_FALSE(platform::is_regular_file(store.new_app_cfg_path(31)));
  // The [31] section goes together with its id, so a later load does not bring the application
  // back.
  EXPECT_EQ(read_text(dir.file("newapp.ini")),
            "[base]\nAppListDel=\nAppListNew=\nNewAppNumber=1\n");

  write_text(store.new_app_icon_path(32), "icon-32");  // not in the list any more
  // The files are found by their local id, so the icon moves even without a list entry; with no
  // name or server known, no record is added.
  on_upload_app_new(store, 32, 501, 4);
  EXPECT_EQ(read_text(dir.file("501.png")), "icon-32");
  EXPECT_EQ(store.get_apps().size(), 1u);
  // Reading an icon depends on the file and not on a record: 501 has a file but no record, 502 has
  // neither.
  ASSERT_TRUE(read_app_icon_upload(store, 501, bytes));
  EXPECT_FALSE(read_app_icon_upload(store, 502, bytes));
}

TEST_F(AppSyncTest, UploadResponsesReplacePendingMarks) {
  store.add_app({1, kPendingUploadMark, kPendingUploadMark, 10, "A"});
  on_upload_app_changed(store, 1, 11);
  on_upload_appicon(store, 1, 12);
  on_upload_appicon(store, 99, 12);  // unknown id: nothing
  EXPECT_EQ(saved_apps(), (std::vector<AppRecord>{{1, 11, 12, 10, "A"}}));
  write_text(dir.file("1.ini"), "cfg");
  write_text(dir.file("1.png"), "icon");
  // A confirmed deletion removes the record and both files, whereas pruning in on_check_applist
  // leaves the files.
  on_upload_app_deleted(store, 1);
  EXPECT_TRUE(saved_apps().empty());
  EXPECT_FALSE(platform::is_regular_file(dir.file("1.ini")));
  EXPECT_FALSE(platform::is_regular_file(dir.file("1.png")));
}

TEST_F(AppSyncTest, UserInfoWaitsWhileALocalChangeIsPending) {
  EXPECT_TRUE(on_login_user_info(store, {"P", "C", "N", "T", "E"}, 3));
  EXPECT_EQ(store.get_product(), "P");
  store.set_update(true);
  // The answer is refused as a whole: neither the texts nor the user time 4 may replace the stored
  // state while the update flag is set.
  EXPECT_FALSE(on_login_user_info(store, {"X", "X", "X", "X", "X"}, 4));
  EXPECT_EQ(store.get_product(), "P");
  EXPECT_EQ(store.get_usertime(), 3);
  // No logo time has been stored, so time 1 calls for a download; user time 3 is the one already
  // held.
  SettingDownloads d = on_check_setting(store, 1, 3);
  EXPECT_TRUE(d.logo);
  EXPECT_FALSE(d.user);
}

std::vector<std::string> g_lines;
void collect(const char* line) { g_lines.emplace_back(line); }

// DOWNLOAD_USER wins over a pending local change; the texts it replaces are
// written to the log.
TEST_F(AppSyncTest, DownloadedUserInfoWinsAndLogsThePendingLocalTexts) {
  store.set_user_info({"Local", "Co", "Me", "555", "me@x"});
  store.set_update(true);
  g_lines.clear();
  log::set_callback(&collect);
  log::set_mode(log::kModeCallback);
  on_download_user(store, {"Cloud", "Co2", "You", "777", "you@x"}, 9);
  on_download_user(store, {"Cloud", "Co2", "You", "777", "you@x"}, 9);  // nothing replaced now
  store.set_update(false);
  on_download_user(store, {"Other", "Co2", "You", "777", "you@x"}, 10);
  log::set_mode(log::kModeOff);
  log::set_callback(nullptr);
  EXPECT_EQ(store.get_product(), "Other");
  EXPECT_EQ(store.get_usertime(), 10);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0],
            "on_download_user_resp: replaces local user information not yet uploaded: "
            "product:Local company:Co contact:Me phone:555 email:me@x\n");
}

}  // namespace
}  // namespace zc::store
