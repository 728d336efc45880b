#include "portmap/external_address.h"

#include <gtest/gtest.h>

namespace zc::portmap {
namespace {

// A router behind a carrier-grade or another private NAT must not have its
// external address posted; each block's edges are on both sides of the line.
TEST(ExternalAddress, OnlyPublicUnicastAddressesArePostable) {
  const struct {
    const char* ip;
    bool is_public;
  } cases[] = {
      {"20.51.100.11", true},     {"8.8.8.8", true},          {"100.63.255.255", true},
      {"100.64.0.0", false},      {"100.127.255.255", false}, {"100.128.0.0", true},
      {"10.0.0.1", false},        {"11.0.0.1", true},         {"172.15.255.255", true},
      {"172.16.0.1", false},      {"172.31.255.255", false},  {"172.32.0.0", true},
      {"192.168.1.1", false},     {"192.169.0.1", true},      {"127.0.0.1", false},
      {"169.254.10.1", false},    {"0.0.0.0", false},         {"224.0.0.1", false},
      {"255.255.255.255", false}, {"198.18.0.1", false},      {"", false},
      {"1.2.3", false},           {"1.2.3.4.5", false},       {"256.1.1.1", false},
      {"1.2.3.4 ", false},        {"01234.1.1.1", false},     {"a.b.c.d", false},
      {"1..2.3", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_public_ipv4(c.ip), c.is_public) << c.ip;
}

}  // namespace
}  // namespace zc::portmap
