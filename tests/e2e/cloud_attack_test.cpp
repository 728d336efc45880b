// zelkora-cloud attacked on loopback as an outsider would: hostile handshakes,
// floods of connections, oversized frames and idle descriptors. After each
// attack the process is alive, its memory is bounded and a real password login
// goes through within seconds.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "cloud_process.h"
#include "protocol/msg_ts.h"
#include "protocol/msg_types.h"
#include "raw_udt.h"
#include "transport/udt.h"
#include "ts_client.h"
#include "ts_core.h"
#include "udt_client.h"

namespace zc::testing {
namespace {

using namespace zc::protocol;
using Clock = std::chrono::steady_clock;

class UdtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { UDT::startup(); }
  void TearDown() override { UDT::cleanup(); }
};
const auto* const kUdtEnv = ::testing::AddGlobalTestEnvironment(new UdtEnvironment);

long ms_since(Clock::time_point t0) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

struct Login {
  std::unique_ptr<UdtClient> conn = std::make_unique<UdtClient>();
  uint32_t uid = 0;
  uint64_t mid = 0;
};

class CloudAttack : public ::testing::Test {
 protected:
  // ASan's shadow memory is most of an idle cloud's resident set.
  static constexpr long kIdleBoundKb = 256 * 1024;

  void start(int max_fds = 0) {
    cloud_.set_max_fds(max_fds);
    ASSERT_TRUE(cloud_.start());
    idle_rss_kb_ = cloud_.rss_kb();
    ::testing::Test::RecordProperty("idle_rss_kb", static_cast<int>(idle_rss_kb_));
  }
  void TearDown() override { cloud_.stop(); }

  uint16_t server_port() const { return cloud_.servers()[0].port; }

  // One password login through the dispatcher and the first server it lists.
  bool login_once(Login& out, const std::string& finger = "atk") {
    UdtClient d;
    if (!d.connect(cloud_.dispatcher().host, cloud_.dispatcher().port)) return false;
    auto r = d.request(cloud_requ(), CLD_MSG_CLOUD_RESP);
    if (!r || reader(*r).u16(24) == 0) return false;
    const std::string host = reader(*r).text(26, 16);
    const uint16_t port = reader(*r).u16(42);
    if (!out.conn->connect(host, port)) return false;
    auto l = out.conn->request(login_requ("alice", "alice-secret", 1, finger, "After Attack"),
                               CLD_MSG_LOGIN_RESP);
    if (!l) return false;
    out.uid = reader(*l).u32(8);
    out.mid = reader(*l).u64(12);
    return out.uid == 1001;
  }

  // The process survived, stays under `rss_bound_kb` and logs a client in
  // within a few seconds; returns the login's time in ms (-1: none).
  long expect_survived(long rss_bound_kb, const char* what) {
    EXPECT_TRUE(cloud_.alive()) << what << ": the cloud died";
    if (!cloud_.alive()) return -1;
    const long rss = cloud_.rss_kb();
    ::testing::Test::RecordProperty(std::string(what) + "_rss_kb", static_cast<int>(rss));
    EXPECT_LT(rss, rss_bound_kb) << what;
    const auto t0 = Clock::now();
    for (int attempt = 0; attempt < 5 && ms_since(t0) < 8000; ++attempt) {
      Login l;
      if (login_once(l)) {
        const long ms = ms_since(t0);
        ::testing::Test::RecordProperty(std::string(what) + "_login_ms", static_cast<int>(ms));
        EXPECT_LT(ms, 5000) << what;
        return ms;
      }
    }
    ADD_FAILURE() << what << ": no login within 8 s after the attack";
    return -1;
  }

  // What completes a connection on a listener with a sane handshake.
  static RawHandshake sane() { return RawHandshake{}; }

  // After a completed handshake: an ACK and data packets out of order, which
  // make libudt use the loss lists sized by the claimed window.
  static void poke(const RawUdt& r, uint16_t port, uint32_t server_id, const RawHandshake& h) {
    r.send_to(port, RawUdt::packet(0x80020000, 1, server_id, {h.isn + 1, 100, 50, 8192, 100, 100}));
    for (uint32_t seq : {h.isn + 7, h.isn + 3, h.isn + 20}) {
      r.send_to(port, RawUdt::packet(seq & 0x7FFFFFFF, 0xE0000001, server_id, {1, 2, 3, 4}));
    }
  }

  CloudProcess cloud_;
  long idle_rss_kb_ = 0;
};

// ---- fault 1: handshakes that crash libudt never reach it --------------------

TEST_F(CloudAttack, MalformedHandshakesAreDroppedBeforeTheListener) {
  start();
  struct Case {
    const char* name;
    RawHandshake h;
  };
  auto with = [](auto f) {
    RawHandshake h;
    f(h);
    return h;
  };
  const Case cases[] = {
      {"flight window 0", with([](RawHandshake& h) { h.flight = 0; })},
      {"flight window 0x80000000", with([](RawHandshake& h) { h.flight = 0x80000000; })},
      {"flight window 31", with([](RawHandshake& h) { h.flight = 31; })},
      {"flight window above the cap", with([](RawHandshake& h) { h.flight = 32769; })},
      {"mss 29", with([](RawHandshake& h) { h.mss = 29; })},
      {"mss 75", with([](RawHandshake& h) { h.mss = 75; })},
      {"mss negative", with([](RawHandshake& h) { h.mss = 0xFFFFFF00; })},
      {"version 3", with([](RawHandshake& h) { h.version = 3; })},
      {"datagram socket type", with([](RawHandshake& h) { h.socket_type = 2; })},
  };
  for (const auto& c : cases) {
    RawUdt r;
    // The first round already reaches the listener; nothing may answer it.
    RawHandshake h = c.h;
    ASSERT_TRUE(r.send_to(server_port(), RawUdt::handshake(h)));
    auto cookie = r.recv_handshake(300);
    EXPECT_FALSE(cookie) << c.name << " was answered";
    if (!cookie) continue;
    // Should it get through, complete it and use the connection as an attacker would.
    h.req_type = 0xFFFFFFFF;
    h.cookie = cookie->cookie;
    r.send_to(server_port(), RawUdt::handshake(h));
    if (auto a = r.recv_handshake(300)) poke(r, server_port(), a->socket_id, c.h);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(cloud_.alive()) << c.name << " killed the cloud";
  }
  // Requests a regular connect never sends, and the handshake record in other packets.
  {
    RawUdt r;
    RawHandshake h;
    h.req_type = 0;  // rendezvous
    r.send_to(server_port(), RawUdt::handshake(h));
    EXPECT_FALSE(r.recv_handshake(300)) << "rendezvous request was answered";
    h.req_type = 1;
    r.send_to(server_port(), RawUdt::handshake(h, 0x80020000));  // as an ACK
    EXPECT_FALSE(r.recv(300)) << "handshake record in an ACK was answered";
    r.send_to(server_port(), RawUdt::packet(5, 0xE0000001, 0, RawUdt::body(h)));  // as data
    EXPECT_FALSE(r.recv(300)) << "handshake record in a data packet was answered";
    auto shortened = RawUdt::handshake(h);
    shortened.resize(60);
    r.send_to(server_port(), shortened);
    EXPECT_FALSE(r.recv(300)) << "short handshake was answered";
  }
  // The same handshakes with sane fields complete, at both ends of the ranges.
  for (auto h :
       {sane(), with([](RawHandshake& x) { x.flight = 32768; }),
        with([](RawHandshake& x) { x.flight = 32; }), with([](RawHandshake& x) { x.mss = 76; }),
        with([](RawHandshake& x) { x.mss = 1500; })}) {
    RawUdt r;
    EXPECT_TRUE(r.connect(server_port(), h, 1000)) << "flight " << h.flight << " mss " << h.mss;
  }
  expect_survived(kIdleBoundKb + 64 * 1024, "malformed");
}

// ---- fault 2: claimed flight windows cannot make it allocate -----------------

TEST_F(CloudAttack, ClaimedFlightWindowsDoNotInflateMemory) {
  start();
  for (int i = 0; i < 3; ++i) {
    RawUdt r;
    RawHandshake h;
    h.flight = 1u << 26;
    if (auto id = r.connect(server_port(), h, 300)) poke(r, server_port(), *id, h);
  }
  // At the cap each connection costs a bounded amount (see the README).
  std::vector<std::unique_ptr<RawUdt>> at_cap;
  for (int i = 0; i < 16; ++i) {
    at_cap.push_back(std::make_unique<RawUdt>());
    RawHandshake h;
    h.flight = 32768;
    h.socket_id = 0x100 + i;
    auto id = at_cap.back()->connect(server_port(), h, 1000);
    ASSERT_TRUE(id);
    poke(*at_cap.back(), server_port(), *id, h);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long per_conn_kb = (cloud_.rss_kb() - idle_rss_kb_) / 16;
  ::testing::Test::RecordProperty("per_connection_kb_at_cap", static_cast<int>(per_conn_kb));
  expect_survived(idle_rss_kb_ + 64 * 1024, "flight-window");
}

// ---- fault 3: unauthenticated connections cannot lock logins out ------------

TEST_F(CloudAttack, FloodOfCompletedHandshakesDoesNotLockOutLogins) {
  start();
  constexpr int kSockets = 2000;
  std::vector<std::unique_ptr<RawUdt>> socks;
  for (int i = 0; i < kSockets; ++i) socks.push_back(std::make_unique<RawUdt>());
  int completed = 0;
  const auto t0 = Clock::now();
  // Pipelined: every socket sends its request, then its cookie answer.
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < kSockets; ++i) {
      RawHandshake h;
      h.flight = 32768;
      h.socket_id = static_cast<uint32_t>(round * kSockets + i + 1);
      socks[i]->send_to(server_port(), RawUdt::handshake(h));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (int i = 0; i < kSockets; ++i) {
      auto c = socks[i]->recv_handshake(0);
      if (!c || c->req_type != 1) continue;
      RawHandshake h;
      h.flight = 32768;
      h.socket_id = static_cast<uint32_t>(round * kSockets + i + 1);
      h.req_type = 0xFFFFFFFF;
      h.cookie = c->cookie;
      socks[i]->send_to(server_port(), RawUdt::handshake(h));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (int i = 0; i < kSockets; ++i) {
      while (auto a = socks[i]->recv_handshake(0)) {
        if (a->req_type == 0xFFFFFFFF || static_cast<int32_t>(a->req_type) < 1) ++completed;
      }
    }
  }
  ::testing::Test::RecordProperty("completed_handshakes", completed);
  ::testing::Test::RecordProperty("attack_ms", static_cast<int>(ms_since(t0)));
  // Before the limits, over 1,024 of these completed and filled every slot for 60 s.
  socks.clear();
  expect_survived(idle_rss_kb_ + 256 * 1024, "flood");
}

// ---- fault 4: nothing large is buffered before a login -----------------------

// Whether the cloud refused and closed each connection is read from the
// cloud's own refusal log (one line per kind and source, so each connection
// comes from an address of its own): a client learns of a close from one
// shutdown packet that nothing acknowledges, and when that is lost its own
// view lags by the peer-silence time (~46 s).
TEST_F(CloudAttack, LargeFramesBeforeLoginCloseTheConnection) {
  const std::string log =
      ::testing::TempDir() + "cloud_attack_refusals." + std::to_string(getpid());
  cloud_.set_stderr_path(log);
  start();
  constexpr int kConns = 8;
  std::vector<std::unique_ptr<UdtClient>> conns;
  std::vector<std::string> sources;
  Bytes head = msg(CLD_MSG_LOGIN_REQU, 20);
  writer(head).u32(2, 16u << 20);  // announces 16 MiB
  const Bytes chunk(256 * 1024, 0x41);
  for (int i = 0; i < kConns; ++i) {
    sources.push_back("127.0.0." + std::to_string(20 + i));
    conns.push_back(std::make_unique<UdtClient>());
    ASSERT_TRUE(conns.back()->connect("127.0.0.1", server_port(), 0, 1000, sources.back()));
    ASSERT_TRUE(conns.back()->send(head));
  }
  // The announcement alone closes them, before a quarter of the frame came:
  // the payload never gets buffered.
  const auto refused = [&](const std::string& source) {
    std::FILE* f = std::fopen(log.c_str(), "r");
    if (!f) return false;
    char line[512];
    bool found = false;
    const std::string want =
        "refused frame larger than a login-stage request before login from " + source + " ";
    while (!found && std::fgets(line, sizeof line, f)) found = std::strstr(line, want.c_str());
    std::fclose(f);
    return found;
  };
  std::vector<bool> closed(kConns, false);
  std::vector<int> offered(kConns, 0);
  const auto t0 = Clock::now();
  for (int left = kConns; left > 0 && ms_since(t0) < 10000;) {
    for (int i = 0; i < kConns; ++i) {
      if (closed[i]) continue;
      if (refused(sources[i])) {
        closed[i] = true;
        --left;
      } else if (offered[i] < 16) {
        offered[i] += conns[i]->offer(chunk) ? 1 : 0;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (int i = 0; i < kConns; ++i)
    EXPECT_TRUE(closed[i]) << "the cloud took a 16 MiB frame before login from " << sources[i];
  conns.clear();
  std::remove(log.c_str());
  // A logged-in machine may still send large messages.
  Login l;
  ASSERT_TRUE(login_once(l));
  Bytes big = msg(0x7FF0, 100000, l.uid, l.mid);
  ASSERT_TRUE(l.conn->send(big));
  EXPECT_TRUE(l.conn->request(msg(CLD_MSG_HEARTBEAT_REQU, 36), CLD_MSG_HEARTBEAT_RESP));
  expect_survived(idle_rss_kb_ + 64 * 1024, "pre-login-frames");
}

// ---- fault 5: out of descriptors, the transfer server sheds and backs off ---

// Non-blocking connects that are never used: what an idle flood holds.
std::vector<int> idle_tcp(uint16_t port, int n) {
  std::vector<int> fds;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  for (int i = 0; i < n; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fds.push_back(fd);
  }
  return fds;
}

bool ts_login(TsClient& c, const HostPort& ts, const Login& s) {
  if (!c.connect(ts.host, ts.port)) return false;
  auto ch = c.recv(3000);
  auto key = ch ? parse_ts_challenge(*ch) : std::nullopt;
  if (!key) return false;
  TsLogin l;
  l.client_type = 1;
  l.user_id = s.uid;
  l.machine_id = s.mid;
  l.answer = devcloud::login_digest(*key, s.mid);
  if (!c.send(build_ts_login(l))) return false;
  auto echo = c.recv(3000);
  return echo && parse_ts_login_echo(*echo);
}

TEST_F(CloudAttack, TransferServerOutOfDescriptorsShedsConnectionsThatDidNotLogIn) {
  start(128);
  const auto fds = idle_tcp(cloud_.ts().port, 300);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(cloud_.control("ping"), "ok") << "the control port starved";
  expect_survived(idle_rss_kb_ + 64 * 1024, "ts-descriptors");
  Login l;
  ASSERT_TRUE(login_once(l, "ts"));
  TsClient tcp;
  EXPECT_TRUE(ts_login(tcp, cloud_.ts(), l))
      << "no transfer-server login while descriptors ran out";
  for (int fd : fds) close(fd);
}

// ---- fault 6: the control port --------------------------------------------

TEST_F(CloudAttack, IdleControlConnectionsDoNotStarveTheProcess) {
  start(256);
  const auto fds = idle_tcp(cloud_.control_port().port, 600);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(cloud_.control("ping"), "ok") << "the control port starved";
  EXPECT_EQ(cloud_.control("silence server:1000 on"), "error reason=no-such-server");
  EXPECT_EQ(cloud_.control("silence server:1 on"), "error reason=no-such-server");
  EXPECT_EQ(cloud_.control("silence server:0 on"), "ok");
  EXPECT_EQ(cloud_.control("silence server:0 off"), "ok");
  expect_survived(idle_rss_kb_ + 64 * 1024, "control-descriptors");
  for (int fd : fds) close(fd);
}

// ---- what real clients send passes the filter --------------------------------

// A password login over our own transport: the dispatcher, then the server.
bool our_transport_login(const HostPort& dispatcher, int mss) {
  namespace t = zc::transport;
  auto exchange = [mss](const std::string& host, uint16_t port, const Bytes& request,
                        uint16_t answer) -> std::optional<Bytes> {
    const t::UDTSOCKET u = t::udt_create_socket(AF_INET, SOCK_STREAM, 0);
    const int timeout_ms = 3000;
    t::udt_setsockopt(u, 0, t::UDT_MSS, &mss, sizeof mss);
    t::udt_setsockopt(u, 0, t::UDT_RCVTIMEO, &timeout_ms, sizeof timeout_ms);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    std::optional<Bytes> out;
    if (t::udt_connect(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        t::udt_send(u, reinterpret_cast<const char*>(request.data()),
                    static_cast<int>(request.size()), 0) == static_cast<int>(request.size())) {
      Bytes got;
      const auto t0 = Clock::now();
      while (!out && ms_since(t0) < 3000) {
        char buf[4096];
        const int n = t::udt_recv(u, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.insert(got.end(), buf, buf + n);
        while (got.size() >= 20 && got.size() >= reader(got).u32(2) && reader(got).u32(2) >= 20) {
          const size_t len = reader(got).u32(2);
          Bytes m(got.begin(), got.begin() + static_cast<long>(len));
          got.erase(got.begin(), got.begin() + static_cast<long>(len));
          if (type_of(m) == answer) out = std::move(m);
        }
      }
    }
    t::udt_close(u);
    return out;
  };
  auto servers = exchange(dispatcher.host, dispatcher.port, cloud_requ(), CLD_MSG_CLOUD_RESP);
  if (!servers || reader(*servers).u16(24) == 0) return false;
  auto login =
      exchange(reader(*servers).text(26, 16), reader(*servers).u16(42),
               login_requ("alice", "alice-secret", 1, "own", "Own Transport"), CLD_MSG_LOGIN_RESP);
  return login && reader(*login).u32(8) == 1001;
}

TEST_F(CloudAttack, RealClientsPassTheFilter) {
  start();
  ASSERT_EQ(zc::transport::udt_startup(), 0);
  for (int mss : {1000, 1500}) {
    EXPECT_TRUE(our_transport_login(cloud_.dispatcher(), mss)) << "our transport, mss " << mss;
    UdtClient d;
    ASSERT_TRUE(d.connect(cloud_.dispatcher().host, cloud_.dispatcher().port, 0, mss))
        << "libudt, mss " << mss;
    auto r = d.request(cloud_requ(), CLD_MSG_CLOUD_RESP);
    ASSERT_TRUE(r);
    UdtClient s;
    ASSERT_TRUE(s.connect(reader(*r).text(26, 16), reader(*r).u16(42), 0, mss));
    EXPECT_TRUE(
        s.request(login_requ("alice", "alice-secret", 1, "ref", "Reference"), CLD_MSG_LOGIN_RESP))
        << "libudt, mss " << mss;
  }
  zc::transport::udt_cleanup();
}

}  // namespace
}  // namespace zc::testing
