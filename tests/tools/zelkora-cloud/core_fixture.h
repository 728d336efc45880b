// A CloudCore with a fake clock and counting random source, and helpers to
// talk to it connection by connection.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "cloud_core.h"
#include "state_store.h"
#include "tools/zelkora-cloud/client_requests.h"

namespace zc::testing {

// Alice has a one-time code and an application tied to machine srv01; bob has neither and serves
// as the foreign account.
inline const char* kTestAccounts = R"(
[account alice]
password = alice-secret
id = 1001
code = 700001 ALICE-ONE-TIME-1
product = P
email = alice@example.com
app = 5001 | Notepad | srv01 | Alice Server

[account bob]
password = bob-secret
id = 1002
)";

class CoreTest : public ::testing::Test {
 protected:
  using Role = devcloud::Role;

  void SetUp() override { make_core(nullptr); }

  // Replaces the core but keeps the clock, connection numbers and queues, so calling it again acts
  // as a restart. The clock lambdas read the members through this, so a change to now_ takes
  // effect at once.
  void make_core(devcloud::StateStore* store) {
    devcloud::AccountsFile accounts;
    std::string error;
    ASSERT_TRUE(devcloud::parse_accounts(kTestAccounts, ".", accounts, error)) << error;
    devcloud::CoreConfig cfg;
    cfg.servers = {{"127.0.0.1", 9991}, {"127.0.0.1", 9995}};
    cfg.ts_host = "127.0.0.1";
    cfg.ts_port = 9992;
    core_ = std::make_unique<devcloud::CloudCore>(
        std::move(accounts), cfg,
        devcloud::CoreClock{[this] { return now_; }, [this] { return unix_ + now_; },
                            [this] { return ++rnd_ * 0x9E3779B97F4A7C15ull; }},
        store);
  }

  devcloud::ConnId open(Role role, const std::string& ip = "10.0.0.1", uint16_t port = 4000) {
    const devcloud::ConnId id = next_++;
    core_->connected(id, role, 0, {ip, port});
    return id;
  }
  // Sends `m` on `conn` and returns what the core sends back on that connection.
  std::vector<Bytes> req(devcloud::ConnId conn, const Bytes& m) {
    core_->received(conn, m);
    return collect(conn);
  }
  // Messages queued for `conn` since the last look (others stay queued).
  std::vector<Bytes> collect(devcloud::ConnId conn) {
    // Taking the outbox empties it for all connections at once, so messages for others must be
    // parked in pending_ or they would be lost. Closes become visible in closed_ only through this
    // call.
    auto o = core_->take_outbox();
    for (auto& s : o.sends) pending_[s.conn].push_back(std::move(s.bytes));
    for (auto c : o.closes) closed_.push_back(c);
    auto out = std::move(pending_[conn]);
    pending_.erase(conn);
    return out;
  }
  struct Login {
    devcloud::ConnId conn;
    uint32_t uid;
    uint64_t mid;
  };
  Login login(const std::string& user, const std::string& pw, uint16_t ct,
              const std::string& finger = "fp", const std::string& name = "host") {
    const auto c = open(Role::kServer, "10.0.0." + std::to_string(next_), 4000);
    auto r = req(c, login_requ(user, pw, ct, finger, name));
    EXPECT_EQ(r.size(), 1u);
    if (r.empty() || type_of(r[0]) != protocol::CLD_MSG_LOGIN_RESP) return {c, 0, 0};
    return {c, reader(r[0]).u32(8), reader(r[0]).u64(12)};
  }

  uint64_t now_ = 1000;
  uint64_t unix_ = 1700000000000ull;
  // Multiplied by an odd constant, the counter gives distinct and repeatable values.
  uint64_t rnd_ = 0;
  devcloud::ConnId next_ = 1;
  std::unique_ptr<devcloud::CloudCore> core_;
  std::map<devcloud::ConnId, std::vector<Bytes>> pending_;
  std::vector<devcloud::ConnId> closed_;
};

// Any other message type yields 0xFFFFFFFF, so a comparison with an expected code fails instead of
// reading an unrelated field.
inline uint32_t error_code(const Bytes& m) {
  return type_of(m) == protocol::CLD_MSG_ERROR_RESP ? reader(m).u32(20) : 0xFFFFFFFF;
}

}  // namespace zc::testing
