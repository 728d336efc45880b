#include "control.h"

#include "core_fixture.h"
#include "ts_core.h"

namespace zc::testing {
namespace {

class ControlTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    ts_ = std::make_unique<devcloud::TsCore>(
        devcloud::TsHooks{[](uint32_t, uint64_t, uint16_t) { return false; }, [] { return 0ull; },
                          [] { return 1ull; }});
    control_ = std::make_unique<devcloud::Control>(*core_, *ts_, nullptr);
  }
  std::string run(const std::string& line) { return control_->execute(line); }
  std::unique_ptr<devcloud::TsCore> ts_;
  std::unique_ptr<devcloud::Control> control_;
};

TEST_F(ControlTest, ListAndCandidateCommands) {
  auto srv = login("alice", "alice-secret", 0, "srv01", "Alice Server");
  char id[24];
  std::snprintf(id, sizeof id, "0x%016llx", static_cast<unsigned long long>(srv.mid));
  EXPECT_EQ(run("list"), std::string("ok count=1 machines=") + id +
                             "/alice/0/online/srv01/Alice%20Server/10.0.0.1:4000");
  EXPECT_EQ(run(std::string("candidates ") + id + " 127.0.0.1:9,127.0.0.2:10"), "ok");
  EXPECT_NE(run("list").find("/127.0.0.1:9+127.0.0.2:10"), std::string::npos);
  EXPECT_EQ(run(std::string("candidates ") + id + " reset"), "ok");
  EXPECT_NE(run("list").find("/10.0.0.1:4000"), std::string::npos);
  EXPECT_EQ(run(std::string("withhold ") + id + " on"), "ok");
  EXPECT_NE(run("list").find("Server/"), std::string::npos);
}

TEST_F(ControlTest, RefusesMalformedCommands) {
  for (const char* line : {"", "frobnicate", "close", "close xyz", "candidates 0x1 1.2.3.4",
                           "silence dispatcher maybe", "silence server:x on", "error 0x1",
                           "ts-close", "handshakes servers ignore", "error 0x1 3 99999999999"}) {
    EXPECT_EQ(run(line).rfind("error", 0), 0u) << line;
  }
  EXPECT_EQ(run("close 0x1"), "error reason=no-such-machine");
  EXPECT_EQ(run("ping"), "ok");
  EXPECT_EQ(run("silence servers on"), "ok");
  EXPECT_EQ(run("qr-pending"), "ok ids=");
}

}  // namespace
}  // namespace zc::testing
