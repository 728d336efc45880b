// Every Windows test program starts Winsock once, as udt_startup does for the
// library, so tests may use sockets without the transport.
#include <gtest/gtest.h>

#include "platform/net_startup.h"

namespace {

class WinsockEnvironment : public testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(zc::platform::net_startup()); }
  void TearDown() override { zc::platform::net_cleanup(); }
};

[[maybe_unused]] testing::Environment* const g_winsock =
    testing::AddGlobalTestEnvironment(new WinsockEnvironment);

}  // namespace
