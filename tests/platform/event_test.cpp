#include "platform/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace zc::platform {
namespace {

using namespace std::chrono_literals;

TEST(AutoResetEvent, OneSetReleasesOneWaitThenResets) {
  AutoResetEvent ev;
  EXPECT_FALSE(ev.wait_for(1ms));
  ev.set();
  ev.set();  // a second set before the wait does not count twice
  EXPECT_TRUE(ev.wait_for(0ms));
  EXPECT_FALSE(ev.wait_for(1ms));
}

TEST(AutoResetEvent, WakesAWaiterOnAnotherThread) {
  AutoResetEvent ev;
  std::atomic<bool> woke{false};
  std::thread waiter([&] { woke = ev.wait_for(10s); });
  ev.set();
  waiter.join();
  EXPECT_TRUE(woke);
}

}  // namespace
}  // namespace zc::platform
