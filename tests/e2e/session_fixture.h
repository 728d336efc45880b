// A development cloud on loopback and zelkora-host processes against it.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "e2e/cloud_process.h"
#include "e2e/host_process.h"
#include "store/temp_dir.h"

namespace zc::testing {

inline constexpr int kLoggedInWaitMs = 8000;

class SessionE2E : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(cloud_.start(cloud_args_)) << "zelkora-cloud did not start"; }

  std::string dispatcher() const {
    return cloud_.dispatcher().host + ":" + std::to_string(cloud_.dispatcher().port);
  }

  // Arguments of a host of `user` with its own data directory `dir`.
  std::vector<std::string> host_args(const std::string& dir, int client_type,
                                     const std::string& finger, const std::string& name,
                                     const std::string& user = "alice",
                                     const std::string& password = "alice-secret") const {
    std::vector<std::string> a = {
        "--data-dir", dir,          "--client-type", std::to_string(client_type),
        "--cloud",    dispatcher(), "--finger",      finger,
        "--name",     name,         "--post",        "127.0.0.1"};
    if (!user.empty()) a.insert(a.end(), {"--user", user, "--password", password});
    return a;
  }

  // Starts a host and waits until its address list was acknowledged.
  void start_logged_in(HostProcess& host, const std::vector<std::string>& args,
                       long* login_ms = nullptr) {
    ASSERT_TRUE(host.start(args));
    const size_t start = host.mark();
    const auto login = host.wait_for("event=login", kLoggedInWaitMs);
    ASSERT_TRUE(login) << host.all_output();
    const auto f = fields_of(*login);
    ASSERT_EQ(f.at("result"), "1") << *login;
    if (login_ms) *login_ms = std::stol(f.at("ms"));
    ASSERT_TRUE(host.wait_for("event=status", kLoggedInWaitMs, {{"status", "6"}}))
        << host.all_output();
    // Events printed while logging in (apps, machines) may come before these two.
    host.rewind(start);
  }

  // The cloud's id for the machine of `finger`, as "0x..." (empty when unknown).
  std::string machine_id(const std::string& finger) const {
    const auto f = fields_of(cloud_.control("list"));
    std::string list = f.count("machines") ? f.at("machines") : "";
    size_t pos = 0;
    while (pos < list.size()) {
      const size_t end = list.find(';', pos);
      const std::string item = list.substr(pos, end == std::string::npos ? end : end - pos);
      std::vector<std::string> parts;
      size_t p = 0;
      for (size_t s; (s = item.find('/', p)) != std::string::npos; p = s + 1)
        parts.push_back(item.substr(p, s - p));
      parts.push_back(item.substr(p));
      if (parts.size() > 4 && parts[4] == finger) return parts[0];
      if (end == std::string::npos) break;
      pos = end + 1;
    }
    return "";
  }

  std::vector<std::string> cloud_args_;
  CloudProcess cloud_;
  test::TempDir dir_;
};

}  // namespace zc::testing
