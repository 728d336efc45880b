#include "cloud/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/dispatcher.h"
#include "log/debug_log.h"
#include "platform/clock.h"
#include "protocol/msg_cloud_answers.h"
#include "protocol/msg_types.h"
#include "session_fixture.h"
#include "store/temp_dir.h"

namespace zc::cloud {
namespace {

using Clock = std::chrono::steady_clock;

long ms_since(Clock::time_point t0) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

std::mutex g_lines_lock;
std::vector<std::string> g_lines;
void collect_line(const char* line) {
  std::lock_guard<std::mutex> lock(g_lines_lock);
  g_lines.emplace_back(line);
}
size_t lines_with(const std::string& part) {
  std::lock_guard<std::mutex> lock(g_lines_lock);
  size_t n = 0;
  for (const std::string& l : g_lines) n += l.find(part) != std::string::npos;
  return n;
}

// The real clock moved on by g_tick_offset milliseconds.
std::atomic<uint32_t> g_tick_offset{0};
uint64_t shifted_now_us() {
  return platform::system_now_us() + uint64_t(g_tick_offset.load()) * 1000;
}

// The session fixture with the log, the clock, the port draw and the
// dispatcher setting put back after each test.
class CloudSession : public SessionFixture {
 protected:
  void TearDown() override {
    log::set_mode(log::kModeOff);
    log::set_callback(nullptr);
    SessionFixture::TearDown();
    platform::set_clock_source(nullptr);
    CCloudClient::set_port_draw(nullptr);
    g_tick_offset = 0;
    unsetenv("ZELKORA_CLOUD");
  }
  // Collects the log's lines from here on.
  void collect_log() {
    {
      std::lock_guard<std::mutex> lock(g_lines_lock);
      g_lines.clear();
    }
    log::set_callback(&collect_line);
    log::set_mode(log::kModeCallback);
  }

  std::string control(const std::string& c) { return cloud_.control(c); }
};

// 300 s without a message from the cloud while logged in closes the
// session; just under it does not. The cloud is silenced so nothing refreshes the time.
TEST_F(CloudSession, CloudSilentForMoreThan300SecondsIsLost) {
  platform::set_clock_source(shifted_now_us);
  ASSERT_EQ(login(), 1);
  // The answers to the login's own requests come first; then nothing may arrive.
  ASSERT_TRUE(eventually(5000, [&] {
    SessionRef s;
    uint16_t v[4] = {};
    char text[255];
    s->request_version(v, text);
    uint16_t apps = 0;
    return v[0] != 0 && s->request_app_info(&apps, nullptr) == 122;
  }));
  ASSERT_EQ(control("silence servers on").rfind("ok", 0), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Just under the limit, counting the time since the last answer.
  g_tick_offset = 297'000;
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(status(), 5);
  g_tick_offset = 301'000;
  EXPECT_TRUE(eventually(3000, [&] { return status() == -1; }));
  EXPECT_EQ(last_error(), kErrCloudLost);
  SessionRef s;
  EXPECT_EQ(s->cloud_socket(), -1);
}

// Finalisation while a login waits in a connect (the host thread at the
// dispatcher, the receive thread at a server), or while logged in, returns
// within about half a second and leaves the login returning 0.
TEST_F(CloudSession, FinalizeDuringAnyLoginStageReturnsPromptly) {
  for (const char* target : {"dispatcher", "servers", ""}) {
    SCOPED_TRACE(*target ? target : "logged in");
    if (*target) {
      ASSERT_EQ(control(std::string("handshakes ") + target + " ignore").rfind("ok", 0), 0u);
    }
    std::atomic<int> result{-1};
    std::thread host([&] { result = login(); });
    if (*target) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    } else {
      ASSERT_TRUE(eventually(5000, [&] { return result.load() == 1; }));
    }
    const auto t0 = Clock::now();
    finalize_session();
    const long took = ms_since(t0);
    host.join();
    EXPECT_LT(took, 700);
    EXPECT_EQ(result.load(), *target ? 0 : 1);
    std::printf("finalize (%s): %ld ms\n", *target ? target : "logged in", took);
    EXPECT_EQ(status(), -2);
    if (*target) {
      ASSERT_EQ(control(std::string("handshakes ") + target + " accept").rfind("ok", 0), 0u);
    }
    initialize_session(dir_.path().c_str(), 2, 0);
  }
  finalize_session();
  finalize_session();  // twice is harmless
}

// stop_login ends a login blocked at the dispatcher connect within half a second.
TEST_F(CloudSession, StopLoginDuringTheDispatcherConnect) {
  ASSERT_EQ(control("handshakes dispatcher ignore").rfind("ok", 0), 0u);
  std::atomic<int> result{-1};
  std::thread host([&] { result = login(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const auto t0 = Clock::now();
  {
    SessionRef s;
    s->stop_login();
  }
  ASSERT_TRUE(eventually(2000, [&] { return result.load() != -1; }));
  EXPECT_LT(ms_since(t0), 700);
  host.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(last_error(), 0) << "an aborted connect is not an unreachable dispatcher";
}

// Argument limits: a refused call changes nothing (status stays 0); an
// accepted one goes to the cloud (here refused there, so status -1).
TEST_F(CloudSession, LoginArgumentLimits) {
  const std::string f9(9, 'f'), f10(10, 'f'), n50(50, 'n'), n51(51, 'n'), u32(32, 'u'),
      u33(33, 'u');
  struct Case {
    std::string user, finger, name;
    uint16_t mode;
    bool accepted;
  } cases[] = {
      {"nobody", f10, "N", 0, false}, {"nobody", "F", n51, 0, false}, {u33, "F", "N", 0, false},
      {"nobody", "F", "N", 3, false}, {"..", "F", "N", 0, false},     {"a/b", "F", "N", 0, false},
      {"nobody", f9, "N", 0, true},   {"nobody", "F", n50, 0, true},  {u32, "F", "N", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user + " " + c.finger + " " + c.name + " mode " + std::to_string(c.mode));
    {
      SessionRef s;
      s->logoff_cloud();
    }
    EXPECT_EQ(login(c.user.c_str(), "pw", c.finger.c_str(), c.name.c_str(), c.mode), 0);
    EXPECT_EQ(status(), c.accepted ? -1 : 0);
  }
}

// Three known machines: a count of 0 gets 122 and the count 3; a count of 3
// gets the three records in table order.
TEST_F(CloudSession, RemoteMachineInfoReportsTheNeededCount) {
  SessionRef s;
  for (uint64_t id : {0x30ull, 0x10ull, 0x20ull}) s->machines().add_machine(id, 1, "m", nullptr, 0);
  uint16_t count = 0;
  EXPECT_EQ(s->request_remote_machine_info(&count, nullptr), 122);
  EXPECT_EQ(count, 3);
  MachineSummary out[3] = {};
  EXPECT_EQ(s->request_remote_machine_info(&count, out), 0);
  EXPECT_EQ(out[0].machine_id, 0x30u);
  EXPECT_EQ(out[1].machine_id, 0x10u);
  EXPECT_EQ(out[2].machine_id, 0x20u);
  EXPECT_STREQ(out[2].name, "m");
  AccountConfig cfg{};
  EXPECT_EQ(s->get_account_config(0x99, &cfg), 0);
  char text[255];
  std::memset(text, 'x', sizeof text);
  uint16_t version[4] = {9, 9, 9, 9};
  s->request_version(version, text);
  EXPECT_EQ(std::string(text, 255), std::string(255, '\0'));
}

// Every file of the store with its size and contents.
std::map<std::string, std::string> store_files(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::string bytes;
    if (FILE* f = std::fopen(e.path().c_str(), "rb")) {
      char buf[4096];
      for (size_t k; (k = std::fread(buf, 1, sizeof buf, f)) > 0;) bytes.append(buf, k);
      std::fclose(f);
    }
    out[e.path().string()] = bytes;
  }
  return out;
}

protocol::Packet packet_of(const std::vector<uint8_t>& bytes) {
  protocol::Packet p = protocol::Packet::allocate(bytes.size());
  std::memcpy(p.data(), bytes.data(), bytes.size());
  return p;
}

// A peer's direct socket carries only the peer-to-peer and tunnel messages:
// answers that only the cloud gives change nothing when a peer sends them.
TEST_F(CloudSession, APeerSocketCannotAnswerForTheCloud) {
  ASSERT_EQ(login(), 1);
  SessionRef s;
  ASSERT_TRUE(s);
  const protocol::MsgIds ids = s->ids();
  s->machines().add_machine(0x10, ids.machine_id, "m", nullptr, 0);
  // The login's own follow-up (application list, logo) may still be writing
  // the store: wait, bounded, until it has been still for 300 ms.
  auto files = store_files(dir_.path());
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto now = store_files(dir_.path());
    if (now == files) break;
    files = std::move(now);
  }
  const UDTSOCKET peer = s->cloud_socket() + 1000;
  namespace cs = protocol::cloud_side;
  const cs::HeaderIds to{ids.user_id, ids.machine_id};
  for (const auto& forged : {
           cs::build_login_resp({ids.user_id + 1, ids.machine_id + 1}, {}, "mallory", "pw"),
           cs::build_server_id_resp(to, {}),
           cs::build_download_appicon_resp(to, 5001, 12345.0, "NOT-AN-ICON"),
       }) {
    protocol::Packet m = packet_of(forged);
    s->dispatch(peer, m);
  }
  EXPECT_EQ(s->ids().user_id, ids.user_id);
  EXPECT_EQ(s->ids().machine_id, ids.machine_id);
  EXPECT_TRUE(s->machines().contains(0x10)) << "a peer's server list erased the machines";
  EXPECT_EQ(store_files(dir_.path()), files) << "a peer's answer wrote into the store";
  // The same server list from the cloud socket is taken.
  protocol::Packet from_cloud = packet_of(cs::build_server_id_resp(to, {}));
  s->dispatch(s->cloud_socket(), from_cloud);
  EXPECT_FALSE(s->machines().contains(0x10));
}

// A client starts a rendezvous only for machines of the latest server list.
TEST_F(CloudSession, AddressesOfAMachineNotInTheServerListAreNotTaken) {
  ASSERT_EQ(login(), 1);
  SessionRef s;
  ASSERT_TRUE(s);
  namespace cs = protocol::cloud_side;
  const cs::HeaderIds to{s->ids().user_id, s->ids().machine_id};
  auto from_cloud = [&](const std::vector<uint8_t>& bytes) {
    protocol::Packet m = packet_of(bytes);
    s->dispatch(s->cloud_socket(), m);
  };
  const std::vector<cs::AddressEntry> addresses = {{"127.0.0.1", 9}};
  from_cloud(cs::build_server_id_resp(to, {0x77}));
  from_cloud(cs::build_remote_ipport_resp(to, "f", "unlisted", 0x78, addresses));
  EXPECT_FALSE(s->machines().contains(0x78));
  from_cloud(cs::build_remote_ipport_resp(to, "f", "listed", 0x77, addresses));
  EXPECT_TRUE(s->machines().contains(0x77));
}

// post_my_ip_list forgets machines without a direct socket; a logoff that the
// cloud never answers gives up after about three seconds and leaves no socket.
TEST_F(CloudSession, PostForgetsUnconnectedMachinesAndLogoffGivesUpAfterThreeSeconds) {
  ASSERT_EQ(login(), 1);
  SessionRef s;
  s->machines().add_machine(0x41, s->machine_id(), "gone", nullptr, 0);
  ASSERT_TRUE(s->machines().contains(0x41));
  const char addresses[1][16] = {"127.0.0.1"};
  EXPECT_EQ(s->post_my_ip_list(addresses, 1), 0);
  EXPECT_FALSE(s->machines().contains(0x41));
  ASSERT_TRUE(eventually(3000, [&] { return status() == 6; }));

  ASSERT_EQ(control("silence servers on").rfind("ok", 0), 0u);
  const auto t0 = Clock::now();
  s->logoff_cloud();
  const long took = ms_since(t0);
  EXPECT_GE(took, 2900);
  EXPECT_LT(took, 4000);
  EXPECT_EQ(status(), 0);
  EXPECT_EQ(s->cloud_socket(), -1);
}

// Before login open_desktop answers 2 and open_app -1, each storing port 0.
// Logged in, the cloud's code 14 for an unserved application clears the busy
// request, so a second open_app is not refused while the first still waits for
// its time limit (-3).
TEST_F(CloudSession, OpenDesktopAndOpenAppBeforeLoginAndAfterCode14) {
  SessionRef s;
  uint16_t port = 1234;
  EXPECT_EQ(s->open_desktop(0x77, &port), 2);
  EXPECT_EQ(port, 0);
  port = 1234;
  uint64_t real = 0, server = 0;
  EXPECT_EQ(s->open_app(4242, &port, &real, &server), -1);
  EXPECT_EQ(port, 0);

  ASSERT_EQ(login(), 1);
  std::atomic<int> first{1};
  std::thread waiting([&] {
    uint16_t p = 0;
    uint64_t r = 0, m = 0;
    first = s->open_app(4242, &p, &r, &m);
  });
  ASSERT_TRUE(eventually(3000, [&] { return last_error() == 14; }));
  const auto t0 = Clock::now();
  EXPECT_EQ(s->open_app(4243, &port, &real, &server), -3);
  EXPECT_GE(ms_since(t0), 4000) << "the second request was refused as busy";
  waiting.join();
  EXPECT_EQ(first.load(), -3);
}

// A QR request while not logged in uses a temporary dispatcher connection
// and leaves no socket behind.
TEST_F(CloudSession, QrRequestWhileNotLoggedInLeavesNoSocket) {
  SessionRef s;
  uint32_t id = 0;
  char code[40] = {};
  EXPECT_EQ(s->request_qrcode(&id, code), 0);
  EXPECT_NE(id, 0u);
  EXPECT_NE(code[0], '\0');
  EXPECT_EQ(s->cloud_socket(), -1);
  EXPECT_EQ(status(), 0);
}

// A UDP port of the chosen range that this process holds, so that the session
// finds it busy.
struct HeldPort {
  int fd = -1;
  uint16_t port = 0;
  explicit HeldPort(uint16_t from) {
    for (uint16_t p = from; p < from + 200 && fd < 0; ++p) {
      const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(p);
      if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        fd = s;
        port = p;
      } else {
        close(s);
      }
    }
  }
  ~HeldPort() {
    if (fd >= 0) close(fd);
  }
};

std::atomic<uint32_t> g_draws{0};
std::atomic<uint32_t> g_busy_offset{0};
std::atomic<uint32_t> g_free_offset{0};
// The first two draws hit the busy port, the next ones a free one (or the busy
// one again when g_free_offset is 0).
uint32_t scripted_draw() {
  const uint32_t n = g_draws.fetch_add(1);
  return n < 2 || g_free_offset.load() == 0 ? g_busy_offset.load() : g_free_offset.load();
}

// A drawn port that another program holds is drawn again, with a log line,
// before any socket is bound; the new port stays. When every draw is busy the
// login fails at once with its own code.
TEST_F(CloudSession, BusyChosenPortIsDrawnAgainThenTheLoginFailsWithItsCode) {
  HeldPort busy(21000);
  ASSERT_GE(busy.fd, 0);
  uint16_t free_port = 0;
  {
    HeldPort probe(23000);
    ASSERT_GE(probe.fd, 0);
    free_port = probe.port;
  }
  finalize_session();
  g_draws = 0;
  g_busy_offset = busy.port - 20000u;
  g_free_offset = free_port - 20000u;
  CCloudClient::set_port_draw(scripted_draw);
  initialize_session(dir_.path().c_str(), 2, 0);
  collect_log();
  ASSERT_EQ(login(), 1);
  {
    SessionRef s;
    EXPECT_EQ(s->local_port(), free_port);
  }
  EXPECT_EQ(lines_with("new_socket: port " + std::to_string(busy.port) + " is busy, trying port"),
            2u);
  // The port stays for the session: a later login binds it again.
  ASSERT_EQ(login(), 1);
  {
    SessionRef s;
    EXPECT_EQ(s->local_port(), free_port);
  }

  log::set_mode(log::kModeOff);
  finalize_session();
  g_draws = 0;
  g_free_offset = 0;
  initialize_session(dir_.path().c_str(), 2, 0);
  collect_log();
  const auto t0 = Clock::now();
  EXPECT_EQ(login(), 0);
  EXPECT_LT(ms_since(t0), 1000);
  EXPECT_EQ(status(), -1);
  EXPECT_EQ(last_error(), kErrLocalPortBusy);
  EXPECT_EQ(lines_with("is busy, trying port"), static_cast<size_t>(kMaxPortPicks));
}

// A fixed port that is busy is never replaced.
TEST_F(CloudSession, BusyGivenPortFailsTheLoginWithoutAnotherPick) {
  HeldPort busy(24000);
  ASSERT_GE(busy.fd, 0);
  finalize_session();
  initialize_session(dir_.path().c_str(), 2, busy.port);
  collect_log();
  EXPECT_EQ(login(), 0);
  EXPECT_EQ(last_error(), kErrLocalPortBusy);
  EXPECT_EQ(lines_with("is busy, trying port"), 0u);
  SessionRef s;
  EXPECT_EQ(s->local_port(), busy.port);
}

// The session draws from its own generator: the host's rand() sequence is
// the same with and without a session started in between.
TEST(SessionRandom, InitialisationLeavesTheHostsRandSequenceAlone) {
  test::TempDir dir;
  std::srand(77);
  const int expected[3] = {std::rand(), std::rand(), std::rand()};
  std::srand(77);
  const int first = std::rand();
  initialize_session(dir.path().c_str(), 2, 0);
  finalize_session();
  const int second = std::rand();
  const int third = std::rand();
  EXPECT_EQ(first, expected[0]);
  EXPECT_EQ(second, expected[1]);
  EXPECT_EQ(third, expected[2]);
}

// A server that starts answering late in its connect, after the login's own
// 51-step wait would have run out: the login waits for the attempt and
// succeeds; it never returns 0 and then logs the session in afterwards.
TEST_F(CloudSession, ServerAnsweringLateInItsConnectLogsInWithinTheLogin) {
  ASSERT_EQ(control("handshakes servers ignore").rfind("ok", 0), 0u);
  std::atomic<int> result{-1};
  std::thread host([&] { result = login(); });
  ASSERT_TRUE(eventually(3000, [&] { return status() == 3; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(5300));
  ASSERT_EQ(control("handshakes servers accept").rfind("ok", 0), 0u);
  ASSERT_TRUE(eventually(8000, [&] { return result.load() != -1; }));
  host.join();
  EXPECT_EQ(result.load(), 1);
  EXPECT_GE(status(), 5);
  EXPECT_EQ(last_error(), 0);
}

// An invalid ZELKORA_CLOUD fails the login like an unreachable dispatcher,
// with a line naming it, and never goes to the default host.
TEST_F(CloudSession, InvalidDispatcherSettingFailsTheLogin) {
  setenv("ZELKORA_CLOUD", "127.0.0.1:99999", 1);
  collect_log();
  const auto t0 = Clock::now();
  EXPECT_EQ(login(), 0);
  EXPECT_LT(ms_since(t0), 1000);
  EXPECT_EQ(status(), -1);
  EXPECT_EQ(last_error(), kErrDispatcherUnreachable);
  EXPECT_EQ(lines_with("ZELKORA_CLOUD=127.0.0.1:99999 is not host or host:port"), 1u);
  EXPECT_EQ(lines_with(kDefaultDispatcherHost), 0u);
}

// finalize_zelkoraconn from a log callback, on the library's threads and on
// the host's thread inside an export, returns at once with one line each
// time; the session goes on and the host's own finalisation ends it.
std::atomic<int> g_finalize_calls{0};
thread_local bool t_in_callback = false;
void finalizing_callback(const char* line) {
  collect_line(line);
  if (t_in_callback) return;
  t_in_callback = true;
  g_finalize_calls.fetch_add(1);
  finalize_session();
  t_in_callback = false;
}

TEST_F(CloudSession, FinalizeFromALogCallbackReturnsAtOnce) {
  collect_log();
  g_finalize_calls = 0;
  log::set_callback(&finalizing_callback);
  std::atomic<int> result{-1};
  std::thread host([&] { result = login(); });
  ASSERT_TRUE(eventually(8000, [&] { return result.load() != -1; }));
  host.join();
  EXPECT_EQ(result.load(), 1);
  // The receive thread's lines after the login reached the callback too.
  ASSERT_TRUE(eventually(3000, [&] { return status() == 5; }));
  log::set_mode(log::kModeOff);
  EXPECT_GT(g_finalize_calls.load(), 5);
  EXPECT_GT(lines_with("finalize_zelkoraconn: called on a thread of the library"), 5u);
  const auto t0 = Clock::now();
  finalize_session();
  EXPECT_LT(ms_since(t0), 700);
  EXPECT_EQ(status(), -2);
}

TEST(Dispatcher, ParsesHostAndPort) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    uint16_t port;
  } cases[] = {
      {"127.0.0.1", true, "127.0.0.1", kDispatcherPort},
      {"127.0.0.1:4000", true, "127.0.0.1", 4000},
      {"cloud.example:65535", true, "cloud.example", 65535},
      {"", false, "", 0},
      {":4000", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {"127.0.0.1:0", false, "", 0},
      {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:12ab", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Dispatcher d{"unchanged", 1};
    EXPECT_EQ(parse_dispatcher(c.text, d), c.ok);
    if (c.ok) {
      EXPECT_EQ(d.host, c.host);
      EXPECT_EQ(d.port, c.port);
    } else {
      EXPECT_EQ(d.host, "unchanged");
    }
  }
}

}  // namespace
}  // namespace zc::cloud
