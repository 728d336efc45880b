#include "accounts.h"

#include <gtest/gtest.h>

namespace zc::devcloud {
namespace {

TEST(Accounts, ExampleFileHoldsTheDemoAccounts) {
  AccountsFile f;
  std::string error;
  ASSERT_TRUE(load_accounts(ZC_EXAMPLE_ACCOUNTS, f, error)) << error;
  ASSERT_GE(f.accounts.size(), 2u);
  const auto& alice = f.accounts[0];
  EXPECT_EQ(alice.name, "alice");
  EXPECT_EQ(alice.password, "alice-secret");
  ASSERT_FALSE(alice.codes.empty());
  EXPECT_FALSE(alice.logo.empty());
  EXPECT_GT(alice.logo_time, 25569.0);
  ASSERT_FALSE(alice.apps.empty());
  EXPECT_EQ(alice.apps[0].machine_name, "Alice Server");
  EXPECT_EQ(f.accounts[1].name, "bob");
  EXPECT_EQ(f.accounts[1].password, "bob-secret");
}

TEST(Accounts, DefaultIdsSkipTakenOnes) {
  AccountsFile f;
  std::string error;
  ASSERT_TRUE(
      parse_accounts("[account a]\npassword=x\n[account b]\npassword=y\nid=1001\n", ".", f, error))
      << error;
  EXPECT_EQ(f.accounts[0].user_id, 1002u);
  EXPECT_EQ(f.accounts[1].user_id, 1001u);
}

TEST(Accounts, ErrorsNameTheLine) {
  const std::pair<const char*, const char*> cases[] = {
      {"password = x\n", "line 1"},
      {"[account a]\npassword = x\ncolour = red\n", "line 3"},
      {"[account a]\n\npassword = x\ncode = abc\n", "line 4"},
      {"[account a]\npassword = x\napp = 1 | A\n", "line 3"},
      {"[account a]\npassword = x\nlogo = /nonexistent/logo.png\n", "line 3"},
      {"[account a]\npassword = x\n[account a]\npassword = y\n", "line 3"},
      {"[account a]\n", "password"},
      {"[account a]\npassword = x\nid = 5\n[account b]\npassword = y\nid = 5\n", "share"},
  };
  for (const auto& [text, want] : cases) {
    AccountsFile f;
    std::string error;
    EXPECT_FALSE(parse_accounts(text, ".", f, error)) << text;
    EXPECT_NE(error.find(want), std::string::npos) << text << " -> " << error;
  }
}

}  // namespace
}  // namespace zc::devcloud
