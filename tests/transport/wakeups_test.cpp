// The transport's wake-ups: the room announcement a sender asks for when its
// send buffer is full, and workers that sleep until their next due event
// instead of polling.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <dirent.h>
#endif

#include "udt_fixture.h"

namespace zctest {
namespace {

using Clock = std::chrono::steady_clock;

// A connected rendezvous pair on two ports of 127.0.0.1; `b_recv_bytes` > 0
// makes b's receive buffer that small, so a's data waits for b's reads, and
// `a_max_bw` > 0 paces a's sends (bytes a second).
Pair small_window_pair(int b_recv_bytes, int64_t a_max_bw = 0) {
  Pair p;
  p.a = make_socket(-1, true);
  p.b = make_socket(-1, true);
  if (b_recv_bytes > 0) set_int(p.b, UDT_RCVBUF, b_recv_bytes);
  if (a_max_bw > 0) {
    EXPECT_EQ(udt_setsockopt(p.a, 0, UDT_MAXBW, &a_max_bw, sizeof a_max_bw), 0);
  }
  for (UDTSOCKET s : {p.a, p.b}) {
    sockaddr_in any = loopback_address(0);
    EXPECT_EQ(udt_bind(s, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  }
  const int port_a = local_port(p.a), port_b = local_port(p.b);
  auto other = std::async(std::launch::async, [&] { return connect_to(p.b, port_a); });
  EXPECT_EQ(connect_to(p.a, port_b), 0) << udt_last_error().message();
  EXPECT_EQ(other.get(), 0);
  return p;
}

struct Heard {
  std::atomic<int> calls{0};
  std::atomic<int> socket{-1};
};

void on_room(void* arg, UDTSOCKET u) {
  auto* h = static_cast<Heard*>(arg);
  h->socket = u;
  h->calls.fetch_add(1);
}

template <typename F>
bool within(std::chrono::milliseconds limit, F&& done) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Reads what b has now, without waiting.
size_t drain(UDTSOCKET b) {
  std::vector<char> buf(1 << 16);
  size_t total = 0;
  while (udt_readable_bytes(b) > 0) {
    const int k = udt_recv(b, buf.data(), static_cast<int>(buf.size()), 0);
    if (k <= 0) break;
    total += static_cast<size_t>(k);
  }
  return total;
}

TEST_F(UdtTest, AskedForRoomIsAnnouncedOnceWhenAnAcknowledgementFreesIt) {
  Pair p = small_window_pair(64 * 1024);
  Heard heard;
  const int token = udt_subscribe_room(&on_room, &heard);
  const int64_t full = udt_send_space(p.a);
  ASSERT_GT(full, 0);

  // Not asked: acknowledged data announces nothing.
  std::vector<char> small(20000, 'x');
  ASSERT_TRUE(send_all(p.a, small.data(), small.size()));
  size_t got = 0;
  ASSERT_TRUE(within(std::chrono::seconds(10), [&] {
    got += drain(p.b);
    return got == small.size() && udt_send_space(p.a) == full;
  }));
  EXPECT_EQ(heard.calls.load(), 0);

  // A full buffer, asked for room: the reads that let the acknowledgements
  // through announce it once, for that socket.
  std::vector<char> big(static_cast<size_t>(full), 'y');
  const int taken = udt_send(p.a, big.data(), static_cast<int>(big.size()), 0);
  ASSERT_GT(taken, 0);
  EXPECT_GE(udt_want_send_room(p.a), 0);
  got = 0;
  ASSERT_TRUE(within(std::chrono::seconds(10), [&] {
    got += drain(p.b);
    return heard.calls.load() > 0;
  }));
  EXPECT_EQ(heard.socket.load(), p.a);
  // Everything else acknowledged: still the one announcement.
  ASSERT_TRUE(within(std::chrono::seconds(30), [&] {
    got += drain(p.b);
    return got == static_cast<size_t>(taken) && udt_send_space(p.a) == full;
  }));
  EXPECT_EQ(heard.calls.load(), 1);

  udt_unsubscribe_room(token);
  EXPECT_EQ(udt_want_send_room(kInvalidSocket), -1);
  udt_close(p.a);
  udt_close(p.b);
}

// The backlog counts what has not gone out once: a receiver that stops
// reading holds the sender at its window, and the rest waits in the buffer.
TEST_F(UdtTest, SendBacklogIsWhatHasNotGoneOutYet) {
  Pair p = small_window_pair(64 * 1024);
  EXPECT_EQ(udt_send_backlog(p.a), 0);
  std::vector<char> data(1 << 20, 'b');
  ASSERT_EQ(udt_send(p.a, data.data(), static_cast<int>(data.size()), 0),
            static_cast<int>(data.size()));
  // b reads nothing: once its window is full the backlog stops falling.
  int64_t backlog = -1;
  ASSERT_TRUE(within(std::chrono::seconds(10), [&] {
    const int64_t now = udt_send_backlog(p.a);
    const bool settled = now == backlog;
    backlog = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return settled && udt_readable_bytes(p.b) > 0;
  }));
  EXPECT_GT(backlog, int64_t(data.size()) / 2);
  EXPECT_LT(backlog, int64_t(data.size()));
  EXPECT_GT(udt_unacked_bytes(p.a), backlog);
  size_t got = 0;
  ASSERT_TRUE(within(std::chrono::seconds(30), [&] {
    got += drain(p.b);
    return got == data.size();
  }));
  EXPECT_EQ(udt_send_backlog(p.a), 0);
  EXPECT_EQ(udt_send_backlog(kInvalidSocket), -1);
  udt_close(p.a);
  udt_close(p.b);
}

#if defined(__linux__)
// Context switches of this process's threads with that name, summed.
long switches_of(const std::string& name) {
  long total = 0;
  DIR* d = opendir("/proc/self/task");
  if (!d) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string dir = std::string("/proc/self/task/") + e->d_name;
    std::ifstream comm(dir + "/comm");
    std::string n;
    std::getline(comm, n);
    if (n != name) continue;
    std::ifstream status(dir + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.find("ctxt_switches:") == std::string::npos) continue;
      total += std::stol(line.substr(line.find(':') + 1));
    }
  }
  closedir(d);
  return total;
}

// An idle connected pair's receive workers wake for the keep-alives and
// their own expiry timers, a few times a second, not every 10 ms; a paced
// sender's worker wakes once per packet, not every millisecond between.
// Polling gives hundreds of wake-ups in these intervals, the timers tens.
TEST_F(UdtTest, WorkersSleepUntilTheirNextDueEventInsteadOfPolling) {
  // 40 packets a second: 25 ms between a's packets.
  Pair p = small_window_pair(0, 40 * 1000);
  char c = 'k';
  ASSERT_TRUE(send_all(p.a, &c, 1));
  ASSERT_TRUE(within(std::chrono::seconds(5), [&] { return drain(p.b) == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  const long recv_before = switches_of("udt-recv");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long recv_idle = switches_of("udt-recv") - recv_before;
  EXPECT_LT(recv_idle, 100) << "two receive workers over 2 s idle";

  std::vector<char> paced(40 * 900, 'p');
  const long send_before = switches_of("udt-send");
  ASSERT_TRUE(send_all(p.a, paced.data(), paced.size()));
  size_t got = 0;
  ASSERT_TRUE(within(std::chrono::seconds(20), [&] {
    got += drain(p.b);
    return got == paced.size();
  }));
  const long send_paced = switches_of("udt-send") - send_before;
  EXPECT_LT(send_paced, 400) << "the paced sender's worker over about 1 s";
  udt_close(p.a);
  udt_close(p.b);
}
#endif

}  // namespace
}  // namespace zctest
