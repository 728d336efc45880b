// The session while another program holds the store's machine-wide lock. A
// client-side session in this process against a cloud of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "session_fixture.h"

namespace zc::cloud {
namespace {

using StoreLockSession = SessionFixture;

// Another program holding the store's machine-wide lock delays the store
// alone: the login completes, the receive thread goes on answering (the
// version arrives), finalisation returns promptly; once the lock is free the
// login's deferred store update lands.
TEST_F(StoreLockSession, AHeldStoreLockFreezesNeitherTheSessionNorFinalisation) {
  const std::string lock_path = std::string("/tmp/") + store::kUserConfigMutexName + ".lock";
  const int other = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(other, 0);
  // Other tests' stores take it briefly now and then.
  ASSERT_TRUE(eventually(5000, [&] { return ::flock(other, LOCK_EX | LOCK_NB) == 0; }));
  ASSERT_EQ(login(), 1);
  EXPECT_TRUE(eventually(5000, [&] {
    SessionRef s;
    uint16_t v[4] = {};
    char text[255];
    s->request_version(v, text);
    return v[0] != 0;
  }));
  EXPECT_EQ(status(), 5);
  EXPECT_EQ(last_error(), 0);
  const std::string ini = dir_.path() + "alice/zelkora.ini";
  EXPECT_NE(::access(ini.c_str(), F_OK), 0);  // the store still waits
  const auto t0 = Clock::now();
  finalize_session();
  EXPECT_LT(ms_since(t0), 700);

  // Again, this time releasing the lock: the deferred load and save run.
  initialize_session(dir_.path().c_str(), 2, 0);
  ASSERT_EQ(login(), 1);
  ::close(other);
  EXPECT_TRUE(eventually(5000, [&] {
    SessionRef s;
    return s->user_config().loaded() && s->user_config().get_company() == "Alice Example Ltd" &&
           ::access(ini.c_str(), F_OK) == 0;
  }));
}

}  // namespace
}  // namespace zc::cloud
