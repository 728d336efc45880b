/*
 * Checks that text protected for the user comes back unchanged, that altered or foreign text is
 * refused, and where the key file lands. The fixture moves XDG_CONFIG_HOME and HOME into a
 * temporary directory before each test and restores both afterwards, so the real user's key is not
 * touched.
 */
#include "platform/data_protection.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace zc::platform {
namespace {

// Points the key's home at a fresh directory for the test's lifetime.
class KeyHome : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/zc-protect-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    save("XDG_CONFIG_HOME", xdg_);
    save("HOME", home_);
    ::setenv("XDG_CONFIG_HOME", (dir_ + "/xdg").c_str(), 1);
    ::setenv("HOME", dir_.c_str(), 1);
  }
  void TearDown() override {
    restore("XDG_CONFIG_HOME", xdg_);
    restore("HOME", home_);
    std::filesystem::remove_all(dir_);
  }

  std::string dir_;

 private:
  struct Saved {
    bool set = false;
    std::string value;
  };
  static void save(const char* name, Saved& s) {
    const char* v = std::getenv(name);
    // Unset and empty are kept apart, since restore must unset the first and set the second. The
    // text is copied because setenv may invalidate the pointer.
    s = {v != nullptr, v ? v : ""};
  }
  static void restore(const char* name, const Saved& s) {
    if (s.set) {
      ::setenv(name, s.value.c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  Saved xdg_, home_;
};

TEST_F(KeyHome, RoundTripsAndRejectsWhatIsNotOurs) {
  auto a = protect_for_user("pass word");
  auto b = protect_for_user("pass word");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);  // a fresh nonce each time
  EXPECT_EQ(a->find_first_of(" \t\r\n#"), std::string::npos);
  EXPECT_EQ(unprotect_for_user(*a), "pass word");
  EXPECT_EQ(unprotect_for_user(*protect_for_user("")), "");
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/xdg/zelkora/secret.key"));

  std::string tampered = *a;
  // Flips one bit in the middle, leaving length and prefix as they were.
  tampered[tampered.size() / 2] ^= 1;
  EXPECT_FALSE(unprotect_for_user(tampered));
  EXPECT_FALSE(unprotect_for_user("plain"));
  EXPECT_FALSE(unprotect_for_user("zp1:"));
  EXPECT_FALSE(unprotect_for_user("zp1:!!!"));
}

TEST_F(KeyHome, FallsBackToHomeAndFailsWithoutEither) {
  ::unsetenv("XDG_CONFIG_HOME");
  auto a = protect_for_user("x");
  ASSERT_TRUE(a);
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/.config/zelkora/secret.key"));
  ::unsetenv("HOME");
  // With neither variable set there is no place for a key, so even text protected a moment ago
  // cannot be read back.
  EXPECT_FALSE(protect_for_user("x"));
  EXPECT_FALSE(unprotect_for_user(*a));
}

}  // namespace
}  // namespace zc::platform
