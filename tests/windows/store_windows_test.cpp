// What the Windows store writes differently: CR LF line ends, "\" in the
// paths it builds, and the remembered password under the system's per-user
// data protection.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>

#include "platform/data_protection.h"
#include "platform/file.h"
#include "store/ini_file.h"
#include "store/last_user.h"
#include "store/temp_dir.h"
#include "store/user_config.h"
#include "store/user_dir.h"

namespace zc::store {
namespace {

using test::read_text;
using test::TempDir;
using test::write_text;

TEST(StoreWindows, IniFilesAreWrittenWithCrLfAndReadBackEitherWay) {
  TempDir dir;
  const std::string path = dir.file("out.ini");
  {
    CIniFile doc(path);
    doc.put_string("base", "b", "2");
    doc.put_string("base", "a", "1");
    doc.put_string("", "top", "t");
    doc.put_string("123", "AppName", "Word");
    ASSERT_TRUE(doc.save());
  }
  EXPECT_EQ(read_text(path), "top=t\r\n[123]\r\nAppName=Word\r\n[base]\r\na=1\r\nb=2\r\n");

  for (const char* text : {"[s]\r\nk=v\r\n", "[s]\nk=v\n", "[s]\r\nk=v"}) {
    write_text(path, text);
    CIniFile back(path);
    ASSERT_TRUE(back.load()) << text;
    EXPECT_EQ(back.get_string("s", "k", ""), "v") << text;
  }

  // A CR LF inside a value makes no key of its own.
  {
    CIniFile doc(path);
    doc.put_string("123", "AppName", "Word\r\n[base]\r\nAccountPass=stolen");
    ASSERT_TRUE(doc.save());
  }
  CIniFile back(path);
  ASSERT_TRUE(back.load());
  EXPECT_EQ(back.get_string("123", "AppName", ""), "Word");
  EXPECT_EQ(back.sections().count("base"), 0u);
}

TEST(StoreWindows, BuiltPathsUseBackslashes) {
  EXPECT_EQ(make_user_dir("C:\\data\\", "alice"), "C:\\data\\alice\\");
  TempDir dir;
  CUserConfig store;
  const std::string user_dir = dir.file("alice\\");
  store.set_user_dir(user_dir);
  EXPECT_EQ(store.new_app_cfg_path(3), user_dir + "newapp\\3.ini");
  EXPECT_EQ(store.app_icon_path(7), user_dir + "7.png");
  // The switch made the directory; the save lands in it, CR LF and all.
  EXPECT_TRUE(platform::is_directory(user_dir));
  EXPECT_TRUE(store.save_user_config());
  const std::string saved = read_text(user_dir + "zelkora.ini");
  size_t lines = 0, bare = 0;
  for (size_t i = 0; i < saved.size(); ++i) {
    if (saved[i] != '\n') continue;
    ++lines;
    if (i == 0 || saved[i - 1] != '\r') ++bare;
  }
  EXPECT_GT(lines, 3u);
  EXPECT_EQ(bare, 0u) << saved;
}

TEST(StoreWindows, RememberedPasswordIsProtectedForThisAccount) {
  const auto a = platform::protect_for_user("pass word");
  const auto b = platform::protect_for_user("pass word");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->rfind("zw1:", 0), 0u);
  EXPECT_NE(*a, *b);  // salted each time
  EXPECT_EQ(a->find_first_of(" \t\r\n#"), std::string::npos);
  EXPECT_EQ(platform::unprotect_for_user(*a), "pass word");
  EXPECT_EQ(platform::unprotect_for_user(*platform::protect_for_user("")), "");

  // A changed signature byte (the blob's tail; the last two characters may be padding).
  std::string tampered = *a;
  char& c = tampered[tampered.size() - 8];
  c = c == 'A' ? 'B' : 'A';
  EXPECT_FALSE(platform::unprotect_for_user(tampered));
  for (const char* foreign :
       {"plain", "zw1:", "zw1:!!!", "zw1:AAAA", "zp1:AAAAAAAAAAAAAAAAAAAAAAAA"})
    EXPECT_FALSE(platform::unprotect_for_user(foreign)) << foreign;
}

TEST(StoreWindows, ConfigIniKeepsOnlyTheProtectedFormAndReadsForeignValuesAsClearText) {
  TempDir dir;
  save_last_user(dir.path(), "alice", "s3cret-pass");
  const std::string text = read_text(dir.file("config.ini"));
  EXPECT_EQ(text.find("s3cret-pass"), std::string::npos);
  EXPECT_NE(text.find("passwd=zw1:"), std::string::npos);
  EXPECT_NE(text.find("\r\n"), std::string::npos);
  LastUser last = read_last_user(dir.path());
  EXPECT_EQ(last.user, "alice");
  EXPECT_EQ(last.password, "s3cret-pass");

  // The Linux build's form, or an older clear value, is handed back as it stands.
  for (const char* stored : {"zp1:bm90LWZvci13aW5kb3dz", "older-clear"}) {
    write_text(dir.file("config.ini"),
               std::string("[setup]\r\nuser=bob\r\npasswd=") + stored + "\r\n");
    EXPECT_EQ(read_last_user(dir.path()).password, stored);
  }
}

platform::WriteStep g_failing_step;
bool fail_one_step(platform::WriteStep step) { return step != g_failing_step; }

// A save replaces the file in one step: a failure at any step before the swap
// leaves the old content and no temporary; a reader holding the file open (with
// delete sharing, as the store's own reads do) does not stop the swap.
TEST(StoreWindows, SavesReplaceTheFileWhole) {
  using platform::WriteStep;
  TempDir dir;
  const std::string path = dir.file("zelkora.ini");
  ASSERT_TRUE(platform::write_file(path, "old", 3));
  for (const WriteStep step :
       {WriteStep::kCreate, WriteStep::kWrite, WriteStep::kSync, WriteStep::kRename}) {
    g_failing_step = step;
    platform::set_write_step_hook(fail_one_step);
    EXPECT_FALSE(platform::write_file(path, "new", 3));
    platform::set_write_step_hook(nullptr);
    EXPECT_EQ(read_text(path), "old");
    size_t names = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      names += !e.is_directory();
    EXPECT_EQ(names, 1u);
  }
  const HANDLE reader = CreateFileA(path.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(platform::write_file(path, "new", 3));
  CloseHandle(reader);
  EXPECT_EQ(read_text(path), "new");
}

}  // namespace
}  // namespace zc::store
