/*
 * Tests how account files are read, from the file system with load_accounts and from text with
 * parse_accounts. The shipped example and the README's sample must load as they stand, so the
 * documentation can't drift from the parser. Short inline texts pin down the rules for default ids
 * and comments, and faulty ones must be refused with a message that names the line or the cause.
 */
#include "accounts.h"

#include <gtest/gtest.h>

#include <fstream>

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

// Account a comes first, but b claims 1001 further down, so a gets 1002. Default ids can therefore
// be given out only once the whole file has been read.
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

TEST(Accounts, ReadmeExampleParsesAsWritten) {
  std::string text, line, block;
  std::ifstream in(ZC_CLOUD_DIR "/README.md");
  bool inside = false;
  while (std::getline(in, line)) {
    // Each second-level heading switches collecting on or off, so only the "Accounts file" section
    // is used.
    if (line.rfind("## ", 0) == 0) inside = line == "## Accounts file";
    // Markdown marks code by four leading blanks; they are removed so the parser sees the lines as
    // a user would type them.
    if (inside && line.rfind("    ", 0) == 0) block += line.substr(4) + "\n";
  }
  ASSERT_FALSE(block.empty());
  AccountsFile f;
  std::string error;
  ASSERT_TRUE(parse_accounts(block, ZC_CLOUD_DIR, f, error)) << error;
  ASSERT_EQ(f.accounts.size(), 1u);
  const auto& a = f.accounts[0];
  EXPECT_EQ(a.password, "alice-secret");
  EXPECT_EQ(a.info.company, "Alice Example Ltd");
  ASSERT_EQ(a.codes.size(), 1u);
  EXPECT_EQ(a.codes[0].code, "ALICE-ONE-TIME-1");
  ASSERT_EQ(a.apps.size(), 1u);
  EXPECT_EQ(a.apps[0].machine_name, "Alice Server");
}

TEST(Accounts, CommentsAfterValuesNeedABlankBeforeTheHash) {
  // A hash opens a comment only with a blank before it and a blank or the line end after it. So "a
  // #b" stays whole, and so does "#start", where the value begins with the hash.
  const std::pair<const char*, const char*> cases[] = {
      {"password = pass#word\n", "pass#word"},
      {"password = #start\n", "#start"},
      {"password = secret # a comment\n", "secret"},
      {"password = secret\t#\n", "secret"},
      {"password = a #b\n", "a #b"},
  };
  for (const auto& [line, want] : cases) {
    AccountsFile f;
    std::string error;
    ASSERT_TRUE(parse_accounts(std::string("[account a]\n") + line, ".", f, error)) << line;
    EXPECT_EQ(f.accounts[0].password, want) << line;
  }
}

TEST(Accounts, ErrorsSayWhatIsWrong) {
  AccountsFile f;
  std::string error;
  EXPECT_FALSE(
      parse_accounts("[account ann]\npassword = x\nid = 5\n[account bo]\npassword = "
                     "y\nid = 5\n",
                     ".", f, error));
  EXPECT_EQ(error, "accounts ann and bo share id 5");
  EXPECT_FALSE(load_accounts("/nonexistent/accounts.ini", f, error));
  EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
  // A directory exists and can be opened, so it needs a message of its own.
  EXPECT_FALSE(load_accounts("/", f, error));
  EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
}

}  // namespace
}  // namespace zc::devcloud
