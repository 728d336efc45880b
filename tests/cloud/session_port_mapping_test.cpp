// The session's use of the router's port mapping, against a zelkora-cloud on
// loopback and a stand-in gateway (the seam replaces the build's clients).
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "cloud/cloud_client.h"
#include "cloud/session_fixture.h"

namespace zc::cloud {
namespace {

// What the stand-in router does and saw; shared with the mapper's thread.
struct Router {
  std::mutex lock;
  std::condition_variable changed;
  std::string external_ip = "20.51.100.11";
  uint16_t granted_port = 0;  // 0: the port asked for
  bool hold = false;          // map() waits while set
  int asked = 0, answered = 0, deleted = 0;
  uint16_t asked_port = 0;
};
Router g_router;

class StandInGateway final : public portmap::GatewayClient {
 public:
  const char* name() const override { return "standin"; }
  std::string last_error() const override { return "none"; }
  std::optional<portmap::GatewayMapping> map(uint16_t port, uint32_t lifetime_s) override {
    std::unique_lock<std::mutex> l(g_router.lock);
    ++g_router.asked;
    g_router.asked_port = port;
    g_router.changed.notify_all();
    // Bounded: a test that forgets to release still ends.
    g_router.changed.wait_for(l, std::chrono::seconds(20), [] { return !g_router.hold; });
    ++g_router.answered;
    g_router.changed.notify_all();
    const uint16_t ext = g_router.granted_port ? g_router.granted_port : port;
    return portmap::GatewayMapping{g_router.external_ip, ext, port, lifetime_s};
  }
  bool unmap(const portmap::GatewayMapping&) override {
    std::lock_guard<std::mutex> l(g_router.lock);
    ++g_router.deleted;
    return true;
  }
};

class SessionPortMapping : public SessionFixture {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> l(g_router.lock);
      g_router.external_ip = "20.51.100.11";
      g_router.granted_port = 0;
      g_router.hold = false;
      g_router.asked = g_router.answered = g_router.deleted = 0;
    }
    CCloudClient::set_gateway_clients([] {
      portmap::GatewayClients c;
      c.push_back(std::make_unique<StandInGateway>());
      return c;
    });
    SessionFixture::SetUp();
  }
  void TearDown() override {
    release();
    SessionFixture::TearDown();
    CCloudClient::set_gateway_clients(nullptr);
  }
  void release() {
    std::lock_guard<std::mutex> l(g_router.lock);
    g_router.hold = false;
    g_router.changed.notify_all();
  }
  bool answered(int n) {
    std::unique_lock<std::mutex> l(g_router.lock);
    return g_router.changed.wait_for(l, std::chrono::seconds(5),
                                     [&] { return g_router.answered >= n; });
  }
  // This machine's candidates as the cloud lists them (observed first).
  std::string candidates() {
    const std::string out = cloud_.control("list");
    const size_t at = out.find("/cli01/");
    if (at == std::string::npos) return "";
    const size_t from = out.find('/', at + 7) + 1;
    return out.substr(from, out.find(';', from) - from);
  }
  void post(const char* ip) {
    SessionRef s;
    char entry[1][16] = {};
    std::snprintf(entry[0], sizeof entry[0], "%s", ip);
    ASSERT_EQ(s->post_my_ip_list(entry, 1), 0);
  }
  uint16_t port() {
    SessionRef s;
    return s->local_port();
  }
};

// The router's address follows the host's own entries, at the port the router
// granted; a router behind a carrier-grade or private NAT is never posted;
// logging off deletes the mapping before it returns.
TEST_F(SessionPortMapping, TheMappedEntryFollowsTheHostsOwnUnlessTheRouterIsNotPublic) {
  const struct {
    const char* external_ip;
    bool posted;
  } rows[] = {{"20.51.100.11", true}, {"100.64.7.9", false}, {"192.168.1.1", false}};
  for (const auto& row : rows) {
    {
      std::lock_guard<std::mutex> l(g_router.lock);
      g_router.external_ip = row.external_ip;
      g_router.granted_port = 40555;
      g_router.answered = g_router.deleted = 0;
    }
    ASSERT_EQ(login(), 1) << row.external_ip;
    ASSERT_TRUE(answered(1)) << row.external_ip;
    EXPECT_EQ(g_router.asked_port, port());
    post("10.9.8.7");
    ASSERT_TRUE(eventually(3000, [&] { return status() == 6; }));
    const std::string own = "10.9.8.7:" + std::to_string(port());
    const std::string want = row.posted ? own + "+" + row.external_ip + ":40555" : own;
    ASSERT_TRUE(eventually(3000,
                           [&] {
                             const std::string c = candidates();
                             return c.size() >= want.size() &&
                                    c.compare(c.size() - want.size(), want.size(), want) == 0;
                           }))
        << row.external_ip << ": " << candidates();
    SessionRef s;
    s->logoff_cloud();
    std::lock_guard<std::mutex> l(g_router.lock);
    EXPECT_EQ(g_router.deleted, 1) << row.external_ip;
  }
}

// A router that takes its time never holds up the login: the session logs in
// and posts the host's list at once, and posts again, with the mapped entry,
// once the router answers.
TEST_F(SessionPortMapping, ASlowRouterDelaysNothingAndItsEntryIsPostedWhenItAnswers) {
  {
    std::lock_guard<std::mutex> l(g_router.lock);
    g_router.hold = true;
  }
  ASSERT_EQ(login(), 1);
  post("10.9.8.7");
  const std::string own = "10.9.8.7:" + std::to_string(port());
  ASSERT_TRUE(eventually(3000, [&] { return status() == 6; }));
  {
    std::lock_guard<std::mutex> l(g_router.lock);
    EXPECT_EQ(g_router.asked, 1);
    EXPECT_EQ(g_router.answered, 0);  // still waiting for the router
  }
  const std::string c = candidates();
  EXPECT_EQ(c.substr(c.size() - own.size()), own);
  release();
  const std::string mapped = own + "+20.51.100.11:" + std::to_string(port());
  EXPECT_TRUE(eventually(3000, [&] {
    const std::string now = candidates();
    return now.size() >= mapped.size() &&
           now.compare(now.size() - mapped.size(), mapped.size(), mapped) == 0;
  })) << candidates();
}

}  // namespace
}  // namespace zc::cloud
