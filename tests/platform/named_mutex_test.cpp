/*
 * Checks that two NamedMutex objects with one name exclude each other through a lock file in /tmp,
 * and that a symbolic link in that file's place is not followed. The process id in each name keeps
 * parallel runs apart. Inner scopes destroy the mutexes before the files are unlinked.
 */
#include "platform/named_mutex.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace zc::platform {
namespace {

using namespace std::chrono_literals;

TEST(NamedMutex, OrdersTwoHandlesOfOneName) {
  const std::string name = "zc_named_mutex_test_" + std::to_string(::getpid());
  const std::string file = "/tmp/" + name + ".lock";
  {
    NamedMutex first(name);
    NamedMutex second(name);
    ASSERT_TRUE(first.machine_wide());
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);  // every account may open it

    std::atomic<bool> entered{false};
    first.lock();
    std::thread other([&] {
      std::lock_guard<NamedMutex> guard(second);
      entered = true;
    });
    std::this_thread::sleep_for(50ms);
    // A slow thread cannot fail this check, because first is still held.
    EXPECT_FALSE(entered);
    // Must come before the join, or the other thread would wait for the lock forever.
    first.unlock();
    other.join();
    EXPECT_TRUE(entered);
  }
  ::unlink(file.c_str());
}

TEST(NamedMutex, RefusesAPlantedLink) {
  const std::string name = "zc_named_mutex_link_" + std::to_string(::getpid());
  const std::string file = "/tmp/" + name + ".lock";
  const std::string target = file + ".target";
  ASSERT_EQ(::close(::open(target.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
  ASSERT_EQ(::symlink(target.c_str(), file.c_str()), 0);
  {
    NamedMutex m(name);
    EXPECT_FALSE(m.machine_wide());
    std::lock_guard<NamedMutex> guard(m);  // still serialises this process
  }
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // Had the link been followed, the target could have taken the lock file's 0666 mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::unlink(file.c_str());
  ::unlink(target.c_str());
}

}  // namespace
}  // namespace zc::platform
