/*
 * Plays the socket layer in memory: the push calls script what a socket will read, recv and send
 * move bytes through buffers kept per socket, and wait_io is where time passes, send room grows
 * and a planned break happens. Timed bytes turn readable only inside readable_bytes, so a reader
 * has to poll it before recv can see them. One mutex guards the socket table, and a socket comes
 * into being connected and empty when its number is first used.
 */
#include "fake_stream.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

#include "platform/clock.h"

namespace zc::protocol::test {
namespace {
// Shared by the whole process and never set back, so tests take now() as a start and compare
// differences.
std::atomic<uint64_t> g_fake_now{1'000'000'000};
uint64_t fake_now() { return g_fake_now.load(); }
// How long a recv for more than is readable waits before it counts as a fault.
constexpr auto kBlockGuard = std::chrono::milliseconds(500);
}  // namespace

FakeClock::FakeClock() { platform::set_clock_source(&fake_now); }
FakeClock::~FakeClock() { platform::set_clock_source(nullptr); }
uint64_t FakeClock::now() { return g_fake_now.load(); }
void FakeClock::advance_us(uint64_t us) { g_fake_now.fetch_add(us); }

void FakeStream::push(int socket, const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto& s = sockets_[socket];
  s.in.insert(s.in.end(), bytes.begin(), bytes.end());
  cv_.notify_all();
}

void FakeStream::push_at(int socket, uint64_t at_us, const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  sockets_[socket].pending.push_back({at_us, bytes});
}

void FakeStream::limit_send_room(int socket, size_t room, size_t grow) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto& s = sockets_[socket];
  s.limited = true;
  s.room = room;
  s.grow = grow;
}

void FakeStream::set_state(int socket, int state) {
  std::lock_guard<std::mutex> lock(mutex_);
  sockets_[socket].state = state;
}

void FakeStream::fail_sends(int socket) {
  std::lock_guard<std::mutex> lock(mutex_);
  sockets_[socket].send_error = true;
}

std::vector<uint8_t> FakeStream::sent(int socket) {
  std::lock_guard<std::mutex> lock(mutex_);
  return sockets_[socket].out;
}

void FakeStream::break_after_waits(int socket, int waits) {
  std::lock_guard<std::mutex> lock(mutex_);
  sockets_[socket].break_in = waits;
}

// The caller holds the mutex. Pieces due in the same call are appended in the order they were
// scheduled, not by their times.
void FakeStream::release_due(Socket& s) {
  // Read once so that both passes pick the same pieces; a clock moving between them could erase a
  // piece that was never copied.
  const uint64_t now = platform::now_us();
  auto due = [now](const Pending& p) { return p.at_us <= now; };
  for (auto& p : s.pending) {
    if (due(p)) s.in.insert(s.in.end(), p.bytes.begin(), p.bytes.end());
  }
  s.pending.erase(std::remove_if(s.pending.begin(), s.pending.end(), due), s.pending.end());
}

int FakeStream::readable_bytes(int socket) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto& s = sockets_[socket];
  if (s.state != kSocketConnected) return -1;
  release_due(s);
  return static_cast<int>(readable(s));
}

int FakeStream::recv(int socket, void* buf, int len) {
  std::unique_lock<std::mutex> lock(mutex_);
  ++recv_calls_;
  auto& s = sockets_[socket];
  if (s.state != kSocketConnected || len < 0) return -1;
  const size_t want = static_cast<size_t>(len);
  // This wait runs on real time and lets go of the mutex, so a push from another thread can end
  // it. With 19 bytes readable and 20 wanted, it counts one fault after the guard and hands over
  // the 19.
  if (readable(s) < want && !cv_.wait_for(lock, kBlockGuard, [&] { return readable(s) >= want; })) {
    ++blocked_recvs_;
  }
  const size_t n = std::min(want, readable(s));
  std::memcpy(buf, s.in.data() + s.in_pos, n);
  s.in_pos += n;
  return static_cast<int>(n);
}

int FakeStream::send(int socket, const void* buf, int len) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto& s = sockets_[socket];
  if (s.state != kSocketConnected || s.send_error) return -1;
  size_t n = static_cast<size_t>(len);
  // A full socket returns 0, which is not the -1 of an error. With room 10, an offer of 30 bytes
  // takes 10 and leaves no room until wait_io adds some.
  if (s.limited) {
    n = std::min(n, s.room);
    s.room -= n;
  }
  const auto* p = static_cast<const uint8_t*>(buf);
  s.out.insert(s.out.end(), p, p + n);
  return static_cast<int>(n);
}

int FakeStream::state(int socket) {
  std::lock_guard<std::mutex> lock(mutex_);
  return sockets_[socket].state;
}

void FakeStream::wait_io(int socket, uint32_t max_ms) {
  // The whole max_ms passes on each call, even if bytes are already readable. The product is taken
  // in 64 bits so a long wait can't wrap.
  FakeClock::advance_us(uint64_t{max_ms} * 1000);
  std::lock_guard<std::mutex> lock(mutex_);
  auto& s = sockets_[socket];
  s.room += s.grow;
  // A count of 3 goes to 2, 1, 0 and breaks the socket on the third wait. The initial -1, like 0,
  // never breaks it.
  if (s.break_in > 0 && --s.break_in == 0) s.state = kSocketBroken;
}

}  // namespace zc::protocol::test
