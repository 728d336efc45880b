#include "portmap/port_mapper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "log/debug_log.h"

namespace zc::portmap {
namespace {

constexpr uint16_t kPort = 40001;

std::atomic<int> g_no_gateway_lines{0};
void count_line(const char* line) {
  if (std::string_view(line).find("port_mapping: no gateway mapped") != std::string_view::npos)
    ++g_no_gateway_lines;
}

// Virtual time: each wait moves the clock to its deadline at once. After
// `waits` waits with a deadline (or at a wait without one) it says stop.
class StepClock final : public MapperClock {
 public:
  explicit StepClock(int waits) : m_waits(waits) {}
  uint64_t now_ms() override { return m_now; }
  bool wait_until(uint64_t deadline) override {
    if (m_stopped) return false;
    if (deadline == 0) return true;  // "not stopped yet?"
    deadlines.push_back(deadline);
    if (deadline == UINT64_MAX || m_waits-- <= 0) {
      m_stopped = true;
      return false;
    }
    m_now = std::max(m_now, deadline);
    return true;
  }
  std::vector<uint64_t> deadlines;

 private:
  int m_waits;
  uint64_t m_now = 1'000'000;
  bool m_stopped = false;
};

struct Call {
  uint64_t at;
  uint16_t port;
};

// A gateway that answers from a script (none = refused); the last answer repeats.
class ScriptedGateway final : public GatewayClient {
 public:
  ScriptedGateway(const char* name, MapperClock& clock, std::deque<std::optional<GatewayMapping>> s)
      : m_name(name), m_clock(clock), m_script(std::move(s)) {}
  const char* name() const override { return m_name; }
  std::string last_error() const override { return "refused"; }
  std::optional<GatewayMapping> map(uint16_t port, uint32_t) override {
    calls->push_back({m_clock.now_ms(), port});
    std::optional<GatewayMapping> r = m_script.front();
    if (m_script.size() > 1) m_script.pop_front();
    return r;
  }
  bool unmap(const GatewayMapping& m) override {
    unmapped->push_back(m);
    return true;
  }
  std::shared_ptr<std::vector<Call>> calls = std::make_shared<std::vector<Call>>();
  std::shared_ptr<std::vector<GatewayMapping>> unmapped =
      std::make_shared<std::vector<GatewayMapping>>();

 private:
  const char* m_name;
  MapperClock& m_clock;
  std::deque<std::optional<GatewayMapping>> m_script;
};

GatewayMapping grant(const char* ip, uint16_t ext, uint32_t life) { return {ip, ext, kPort, life}; }

struct Outcome {
  std::vector<std::optional<MappedEntry>> posted;
  std::shared_ptr<std::vector<Call>> calls;
  std::shared_ptr<std::vector<GatewayMapping>> unmapped;
  std::shared_ptr<std::vector<Call>> first_calls;
};

// One mapper run over the scripted gateway `script` (after a refusing one
// when `refusing_first`), until `clock` stops it.
Outcome run_mapper(std::deque<std::optional<GatewayMapping>> script, StepClock& clock,
                   bool refusing_first = false, MapperLimits limits = {}) {
  GatewayClients clients;
  Outcome r;
  if (refusing_first) {
    auto refusing = std::make_unique<ScriptedGateway>(
        "natpmp", clock, std::deque<std::optional<GatewayMapping>>{std::nullopt});
    r.first_calls = refusing->calls;
    clients.push_back(std::move(refusing));
  }
  auto g = std::make_unique<ScriptedGateway>("upnp", clock, std::move(script));
  r.calls = g->calls;
  r.unmapped = g->unmapped;
  clients.push_back(std::move(g));
  run_port_mapping(
      kPort, std::move(clients), clock,
      [&](const std::optional<MappedEntry>& e) { r.posted.push_back(e); }, limits);
  return r;
}

// The same port is asked for again halfway through each granted lifetime
// (the router may shorten it), unchanged grants post nothing new, and the
// mapping is deleted once the mapper stops.
TEST(PortMapper, RenewsBeforeEachLifetimeEndsAndDeletesAtTheEnd) {
  StepClock clock(3);
  const Outcome r =
      run_mapper({grant("20.51.100.11", kPort, 120), grant("20.51.100.11", kPort, 60)}, clock);
  ASSERT_EQ(r.calls->size(), 4u);  // the request and three renewals
  uint32_t life = 120;
  for (size_t i = 1; i < r.calls->size(); ++i) {
    const uint64_t since = (*r.calls)[i].at - (*r.calls)[i - 1].at;
    EXPECT_GT(since, 0u);
    EXPECT_LT(since, uint64_t{life} * 1000) << "renewal " << i << " after the lease ended";
    EXPECT_EQ((*r.calls)[i].port, kPort);
    life = 60;
  }
  ASSERT_EQ(r.posted.size(), 1u);
  EXPECT_EQ(r.posted[0], (MappedEntry{"20.51.100.11", kPort}));
  ASSERT_EQ(r.unmapped->size(), 1u);
  EXPECT_EQ((*r.unmapped)[0].internal_port, kPort);
}

// The next client is asked when one refuses; a lease without an end is
// never renewed, and still deleted at the end.
TEST(PortMapper, FallsBackToTheNextClientAndKeepsAPermanentLease) {
  StepClock clock(5);
  const Outcome r = run_mapper({grant("20.51.100.11", 40555, 0)}, clock, true);
  EXPECT_EQ(r.first_calls->size(), 1u);
  EXPECT_EQ(r.calls->size(), 1u);
  ASSERT_EQ(clock.deadlines.size(), 1u);
  EXPECT_EQ(clock.deadlines[0], UINT64_MAX);
  ASSERT_EQ(r.posted.size(), 1u);
  // The router granted another port than asked: that port is posted.
  EXPECT_EQ(r.posted[0], (MappedEntry{"20.51.100.11", 40555}));
  EXPECT_EQ(r.unmapped->size(), 1u);
}

// A renewal that grants another port or address posts again; one that
// keeps failing until the lease ran out withdraws the entry (and nothing is
// deleted that the router no longer holds), and a later grant posts anew.
TEST(PortMapper, PostsEachChangeWithdrawsALapsedMappingAndTakesItBack) {
  StepClock clock(20);
  MapperLimits limits;
  limits.retry_ms = 10'000;
  const Outcome r =
      run_mapper({grant("20.51.100.11", kPort, 60), grant("20.51.100.11", 40777, 60), std::nullopt,
                  std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                  std::nullopt, std::nullopt, grant("20.51.100.12", 40777, 0)},
                 clock, false, limits);
  ASSERT_EQ(r.posted.size(), 4u);
  EXPECT_EQ(r.posted[0], (MappedEntry{"20.51.100.11", kPort}));
  EXPECT_EQ(r.posted[1], (MappedEntry{"20.51.100.11", 40777}));
  EXPECT_EQ(r.posted[2], std::nullopt);
  EXPECT_EQ(r.posted[3], (MappedEntry{"20.51.100.12", 40777}));
  // Failed renewals are retried within the lease, the last one in its final second.
  const uint64_t granted_at = (*r.calls)[1].at;
  bool last_second = false;
  for (size_t i = 2; i < r.calls->size() && (*r.calls)[i].at <= granted_at + 60'000; ++i)
    last_second = last_second || (*r.calls)[i].at >= granted_at + 59'000;
  EXPECT_TRUE(last_second);
  EXPECT_EQ(r.unmapped->size(), 1u);  // the last grant, at the end
}

// A router whose external address is shared or private sits behind another
// NAT: the mapping is kept and deleted as usual but never posted. A router
// that refuses every request costs no post and no deletion; it is asked
// again after each rediscovery period.
TEST(PortMapper, NeverPostsANonPublicExternalAddressOrAFailure) {
  for (const char* ip : {"100.64.3.2", "192.168.0.2"}) {
    StepClock clock(2);
    const Outcome r = run_mapper({grant(ip, kPort, 120)}, clock);
    EXPECT_TRUE(r.posted.empty()) << ip;
    EXPECT_EQ(r.calls->size(), 3u) << ip;
    EXPECT_EQ(r.unmapped->size(), 1u) << ip;
  }
  StepClock clock(2);
  MapperLimits limits;
  g_no_gateway_lines = 0;
  log::set_callback(&count_line);
  log::set_mode(log::kModeCallback);
  const Outcome r = run_mapper({std::nullopt}, clock, true, limits);
  log::set_mode(log::kModeOff);
  log::set_callback(nullptr);
  EXPECT_EQ(g_no_gateway_lines.load(), 1);
  EXPECT_TRUE(r.posted.empty());
  EXPECT_EQ(r.first_calls->size(), 3u);
  EXPECT_EQ(r.calls->size(), 3u);
  ASSERT_EQ(clock.deadlines.size(), 3u);  // two more rounds, stopped at the third wait
  EXPECT_EQ(clock.deadlines[1] - clock.deadlines[0], limits.rediscover_ms);
  EXPECT_TRUE(r.unmapped->empty());
}

// A router that answers only after a rediscovery period still gets its
// mapping posted (and deleted at the end).
TEST(PortMapper, ARouterThatComesLaterIsMappedAtTheNextRound) {
  StepClock clock(2);
  const Outcome r = run_mapper({std::nullopt, grant("20.51.100.11", kPort, 0)}, clock, false);
  ASSERT_EQ(r.calls->size(), 2u);
  ASSERT_EQ(r.posted.size(), 1u);
  EXPECT_EQ(r.posted[0], (MappedEntry{"20.51.100.11", kPort}));
  EXPECT_EQ(r.unmapped->size(), 1u);
}

// The thread form: stop() ends a mapper that waits for a far renewal at once
// and deletes the mapping on its way out.
TEST(PortMapper, StopEndsTheWaitAndDeletes) {
  std::vector<std::optional<MappedEntry>> posted;
  std::mutex lock;
  std::shared_ptr<std::vector<GatewayMapping>> unmapped;
  std::atomic<bool> granted{false};
  {
    PortMapper m(
        kPort,
        [&] {
          // Its own clock only for the call record; the mapper waits in real time.
          static StepClock record(0);
          auto g = std::make_unique<ScriptedGateway>(
              "natpmp", record,
              std::deque<std::optional<GatewayMapping>>{grant("20.51.100.11", kPort, 3600)});
          unmapped = g->unmapped;
          GatewayClients c;
          c.push_back(std::move(g));
          return c;
        },
        [&](const std::optional<MappedEntry>& e) {
          std::lock_guard<std::mutex> hold(lock);
          posted.push_back(e);
          granted = true;
        });
    for (int i = 0; i < 500 && !granted; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(granted.load());
    m.stop();
  }
  ASSERT_TRUE(unmapped);
  EXPECT_EQ(unmapped->size(), 1u);
  EXPECT_EQ(posted.size(), 1u);
}

}  // namespace
}  // namespace zc::portmap
