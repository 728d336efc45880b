#include "store/last_user.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "temp_dir.h"

namespace zc::store {
namespace {

using test::read_text;
using test::ScopedUserHome;
using test::TempDir;
using test::write_text;

class LastUserTest : public testing::Test {
 protected:
  ScopedUserHome home;
  TempDir data;
};

TEST_F(LastUserTest, RememberedPasswordIsProtectedAndReadsBack) {
  write_text(data.file("config.ini"), "[other]\nx=1\n[setup]\nkeep=2\nuser=old\n");
  // The '#' would start a comment and cut the value if the password were stored as it is.
  const std::string password = "pa ss#word=1";
  save_last_user(data.path(), "alice", password);
  const std::string file = read_text(data.file("config.ini"));
  EXPECT_EQ(file.find("pa ss"), std::string::npos) << file;
  EXPECT_NE(file.find("[other]\nx=1\n"), std::string::npos);
  EXPECT_NE(file.find("keep=2\n"), std::string::npos);
  LastUser back = read_last_user(data.path());
  EXPECT_EQ(back.user, "alice");
  EXPECT_EQ(back.password, password);

  struct stat st {};
  ASSERT_EQ(::stat((home.path() + "config/zelkora/secret.key").c_str(), &st), 0);
  // The key file and its directory are open to their owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((home.path() + "config/zelkora").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  save_last_user(data.path(), "alice", "");  // forgetting keeps the user
  back = read_last_user(data.path());
  EXPECT_EQ(back.user, "alice");
  EXPECT_EQ(back.password, "");
}

// A malformed config.ini still takes the new record (the wrong-password path
// forgets the password through it); the old file is kept whole beside it.
TEST_F(LastUserTest, MalformedFileIsKeptAsideAndTheNewRecordIsWritten) {
  save_last_user(data.path(), "alice", "alice-secret");
  const std::string old = read_text(data.file("config.ini")) + "[later]\nnot a key line\nk=v\n";
  write_text(data.file("config.ini"), old);
  ASSERT_EQ(read_last_user(data.path()).password, "alice-secret");
  save_last_user(data.path(), "alice", "");
  EXPECT_EQ(read_last_user(data.path()).user, "alice");
  EXPECT_EQ(read_last_user(data.path()).password, "");
  EXPECT_EQ(read_text(data.file("config.ini.bad")), old);
}

TEST_F(LastUserTest, ValuesThatAreNotOursReadAsClearText) {
  // One value has no prefix and two have the prefix but cannot be decrypted; each is returned
  // exactly as stored.
  for (const char* stored : {"plain", "zp1:bm90IG91cnM=", "zp1:"}) {
    write_text(data.file("config.ini"), std::string("[setup]\nuser=bob\npasswd=") + stored + "\n");
    EXPECT_EQ(read_last_user(data.path()).password, stored);
  }
}

TEST_F(LastUserTest, AnotherAccountsKeyCannotOpenIt) {
  save_last_user(data.path(), "alice", "secret");
  {
    ScopedUserHome other;  // another account: another key
    // With another key the read does not fail: it returns the stored text, still with its prefix.
    // The first home applies again after this scope, and the password opens.
    EXPECT_EQ(read_last_user(data.path()).password.rfind("zp1:", 0), 0u);
  }
  EXPECT_EQ(read_last_user(data.path()).password, "secret");
}

TEST_F(LastUserTest, LoginedBuffersAreCutAndTerminated) {
  // Room for 32 characters and the terminator. The fill of 'x' would expose a missing terminator,
  // and the 40-character values are cut to 32.
  char user[33], password[33];
  std::memset(user, 'x', sizeof user);
  std::memset(password, 'x', sizeof password);
  request_last_user_logined(data.path().c_str(), user, password);  // no config.ini
  EXPECT_STREQ(user, "");
  EXPECT_STREQ(password, "");
  save_last_user(data.path(), std::string(40, 'u'), std::string(40, 'p'));
  request_last_user_logined(data.path().c_str(), user, password);
  EXPECT_EQ(std::string(user), std::string(32, 'u'));
  EXPECT_EQ(std::string(password), std::string(32, 'p'));
}

}  // namespace
}  // namespace zc::store
