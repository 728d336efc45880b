#include "transport/port_timer.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zc::transport {
namespace {

// A broadcast, not an auto-reset event: several select callers may wait at
// once, and each must see every change; the generation count keeps a change
// signalled between a caller's check and its wait.
struct StateChange {
  std::mutex lock;
  std::condition_variable cond;
  uint64_t generation = 0;
  int waiters = 0;
};

StateChange& state_change() {
  static auto* s = new StateChange;  // never destroyed: callers may outlive statics
  return *s;
}

}  // namespace

uint64_t CPortTimer::now_us() { return platform::now_us(); }

// One wait for all that is left, ended early by wake(): an idle worker wakes
// once per due packet, not every millisecond. A wake() that came before the
// wait (a new head put on the schedule meanwhile) ends it at once, so the
// caller reads the schedule again rather than sleep to the old head's time.
void CPortTimer::sleep_until(uint64_t t, const std::atomic<bool>* stop) {
  m_sched_time.store(t, std::memory_order_release);
  for (;;) {
    const uint64_t now = read_ticks();
    const uint64_t until = m_sched_time.load(std::memory_order_acquire);
    if (now >= until) return;
    if (stop && stop->load(std::memory_order_acquire)) return;
    if (m_wake_event.wait_for(std::chrono::microseconds((until - now) / ticks_per_us()))) return;
  }
}

void CPortTimer::wake() {
  m_sched_time.store(read_ticks(), std::memory_order_release);
  m_wake_event.set();
}

void CPortTimer::signal() { m_wake_event.set(); }

void CPortTimer::signal_state_change() {
  StateChange& s = state_change();
  std::lock_guard<std::mutex> g(s.lock);
  ++s.generation;
  if (s.waiters > 0) s.cond.notify_all();
}

uint64_t CPortTimer::state_generation() {
  StateChange& s = state_change();
  std::lock_guard<std::mutex> g(s.lock);
  return s.generation;
}

bool CPortTimer::wait_state_change(uint64_t seen, uint64_t timeout_us) {
  StateChange& s = state_change();
  std::unique_lock<std::mutex> g(s.lock);
  ++s.waiters;
  const bool changed = s.cond.wait_for(g, std::chrono::microseconds(timeout_us),
                                       [&] { return s.generation != seen; });
  --s.waiters;
  return changed;
}

}  // namespace zc::transport
