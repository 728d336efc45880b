// One process-wide client-side session against a zelkora-cloud of its own,
// for the in-process session tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "cloud/session.h"
#include "e2e/cloud_process.h"
#include "store/temp_dir.h"

namespace zc::cloud {

using Clock = std::chrono::steady_clock;

inline long ms_since(Clock::time_point t0) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

class SessionFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cloud_.start());
    const std::string d = cloud_.dispatcher().host + ":" + std::to_string(cloud_.dispatcher().port);
    setenv("ZELKORA_CLOUD", d.c_str(), 1);
    initialize_session(dir_.path().c_str(), 2, 0);
  }
  void TearDown() override { finalize_session(); }

  uint8_t login(const char* user = "alice", const char* password = "alice-secret",
                const char* finger = "cli01", const char* name = "Laptop", uint16_t mode = 0) {
    SessionRef s;
    return s ? s->login_cloud(user, password, finger, name, mode, 0, nullptr) : 0;
  }
  int status() {
    SessionRef s;
    return s ? s->status() : -2;
  }
  int last_error() {
    SessionRef s;
    return s ? s->last_error() : 0;
  }
  // Polls `pred` every 20 ms for at most `ms`.
  template <class P>
  bool eventually(int ms, P pred) {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < until) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
  }

  testing::CloudProcess cloud_;
  test::TempDir dir_;
};

}  // namespace zc::cloud
