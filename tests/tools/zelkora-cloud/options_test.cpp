/*
 * Checks the exact error text of the command-line parser by passing it argument lists through one
 * helper.
 */
#include "options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zc::devcloud {
namespace {

// Returns the error text, or an empty string on success. The program name goes in before pointers
// are taken, because argv points into the strings of args and a later insertion could invalidate
// them.
std::string parse_error(std::vector<std::string> args) {
  args.insert(args.begin(), "zelkora-cloud");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  Options o;
  std::string error;
  return parse_options(static_cast<int>(argv.size()), argv.data(), o, error) ? "" : error;
}

TEST(Options, ErrorsNameTheValueAndWhatWasExpected) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--accounts", "a.ini", "--ts-port", "70000"},
       "--ts-port: \"70000\" is not a port (0 to 65535)"},
      {{"--accounts", "a.ini", "--server-ports", "9991,x"},
       "--server-ports: \"x\" is not a port (0 to 65535)"},
      {{"--accounts", "a.ini", "--control-port"}, "--control-port needs a value"},
      {{"--accounts", "a.ini", "stray"}, "unexpected argument \"stray\" (options start with --)"},
      {{"--accounts", "a.ini", "--frobnicate"}, "unknown option --frobnicate"},
      {{"--listen", "localhost", "--accounts", "a.ini"},
       "--listen: \"localhost\" is not an IPv4 address"},
      {{"--ts-port", "0"}, "--accounts FILE is required"},
  };
  for (const auto& [args, want] : cases) EXPECT_EQ(parse_error(args), want);
  // Port 0 is accepted, even twice in one list.
  EXPECT_EQ(parse_error({"--accounts", "a.ini", "--ts-port", "0", "--server-ports", "0,0"}), "");
}

}  // namespace
}  // namespace zc::devcloud
