// The store exports as a host sees them: through the shared library only.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "temp_dir.h"
#include "zelkoraconn.h"

namespace {

using zc::test::read_text;
using zc::test::TempDir;
using zc::test::write_text;

// The result is one block: this header, then six null-terminated texts that the header's pointers
// refer to. The size needed is therefore kHeader + 6 plus the lengths of the texts.
constexpr int kHeader = sizeof(UserBaseInfo);

class StoreExports : public testing::Test {
 protected:
  // "alice" is known because her directory exists; she has no zelkora.ini until a test writes one.
  void SetUp() override { std::filesystem::create_directory(data.file("alice")); }
  std::string user_file(const std::string& name) { return data.file("alice/" + name); }
  TempDir data;
};

TEST_F(StoreExports, LastUserWithoutConfigIsEmpty) {
  // The junk shows that the call really writes an empty string instead of leaving the buffer
  // alone.
  char user[33] = "junk", password[33] = "junk";
  request_last_user_logined(data.path().c_str(), user, password);
  EXPECT_STREQ(user, "");
  EXPECT_STREQ(password, "");
  request_last_user_logined(nullptr, user, nullptr);
  EXPECT_STREQ(user, "");
}

TEST_F(StoreExports, HistoryOfAnUnknownOrUnsafeUserIsOne) {
  char buffer[128];
  std::memset(buffer, 0x5A, sizeof buffer);
  // Some of these names, such as "." and "alice/..", lead to directories that exist, so finding a
  // directory is not enough to accept a user. Size and buffer must stay as they were.
  for (const char* user : {"bob", "", ".", "..", "alice/..", "a\\b"}) {
    int size = sizeof buffer;
    EXPECT_EQ(request_history_user_base_info(data.path().c_str(), user, &size,
                                             reinterpret_cast<UserBaseInfo*>(buffer)),
              1)
        << user;
    EXPECT_EQ(size, static_cast<int>(sizeof buffer));
  }
  for (char c : buffer) ASSERT_EQ(c, 0x5A);
}

TEST_F(StoreExports, HistorySizeForEmptyTexts) {
  std::vector<char> buffer(kHeader + 6, 0x5A);
  auto* info = reinterpret_cast<UserBaseInfo*>(buffer.data());
  // One byte less than six empty texts need. The call returns 122, stores the full size and writes
  // nothing, so the same variable can serve for the retry.
  int size = kHeader + 5;
  EXPECT_EQ(request_history_user_base_info(data.path().c_str(), "alice", &size, info), 122);
  EXPECT_EQ(size, kHeader + 6);
  EXPECT_EQ(buffer[0], 0x5A);
  ASSERT_EQ(request_history_user_base_info(data.path().c_str(), "alice", &size, info), 0);
  EXPECT_EQ(size, kHeader + 6);
  UserBaseInfo h;
  // The header is copied out of the character buffer, but its pointers still refer to that buffer,
  // which must stay alive while they are used.
  std::memcpy(&h, info, sizeof h);
  const char* texts = buffer.data() + kHeader;
  EXPECT_EQ(h.product, texts);
  EXPECT_EQ(h.logo_path, texts + 5);
  EXPECT_EQ(h.logo_time, 0);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(texts[i], '\0');
}

TEST_F(StoreExports, HistoryTextsLogoAndNoWrite) {
  const std::string ini =
      "[info]\noem=Prod # c\ncompany=Co\nphone=123\nemail=e@x\ncontact=Ann\n[base]\nlogotime=0\n";
  write_text(user_file("zelkora.ini"), ini);
  write_text(user_file("logo.png"), "png");
  std::vector<char> buffer(512);
  auto* info = reinterpret_cast<UserBaseInfo*>(buffer.data());
  int size = static_cast<int>(buffer.size());
  ASSERT_EQ(request_history_user_base_info(data.path().c_str(), "alice", &size, info), 0);
  UserBaseInfo h;
  std::memcpy(&h, info, sizeof h);
  EXPECT_STREQ(h.product, "Prod");
  EXPECT_STREQ(h.company, "Co");
  EXPECT_STREQ(h.phone, "123");
  EXPECT_STREQ(h.email, "e@x");
  EXPECT_STREQ(h.contact, "Ann");
  EXPECT_STREQ(h.logo_path, "");  // logotime 0: no logo although the file exists
  EXPECT_EQ(h.logo_time, 0);
  // The texts are packed without gaps: "Prod" takes four characters and its terminator, so the
  // company starts at offset 5.
  EXPECT_EQ(h.company, h.product + 5);
  EXPECT_EQ(read_text(user_file("zelkora.ini")), ini);  // only read

  write_text(user_file("zelkora.ini"), "[base]\nlogotime=7.5\n");
  size = static_cast<int>(buffer.size());
  ASSERT_EQ(request_history_user_base_info(data.path().c_str(), "alice", &size, info), 0);
  std::memcpy(&h, info, sizeof h);
  EXPECT_EQ(std::string(h.logo_path), user_file("logo.png"));
  EXPECT_EQ(h.logo_time, 7.5);
  // The new file has no [info] section, so five texts are empty. Five terminators, the logo path
  // and its own terminator make kHeader + 6 plus the path length; this is one byte short of that.
  size = kHeader + 5 + static_cast<int>(user_file("logo.png").size());
  EXPECT_EQ(request_history_user_base_info(data.path().c_str(), "alice", &size, info), 122);
  EXPECT_EQ(size, kHeader + 6 + static_cast<int>(user_file("logo.png").size()));
}

}  // namespace
