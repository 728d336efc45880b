#include "transport/port_timer.h"

#include <chrono>

namespace zc::transport {
namespace {

platform::AutoResetEvent& state_change_event() {
  static platform::AutoResetEvent event;
  return event;
}

constexpr std::chrono::microseconds kSleepStep{1000};

}  // namespace

uint64_t CPortTimer::now_us() { return platform::now_us(); }

// Each step waits for what is left, up to 1 ms: whole 1 ms steps would wake
// the send worker only every millisecond, and a socket whose interval is a
// few microseconds would then go out in 1 ms bursts of its carried lateness.
void CPortTimer::sleep_until(uint64_t t, const std::atomic<bool>* stop) {
  m_sched_time.store(t, std::memory_order_release);
  for (;;) {
    const uint64_t now = read_ticks();
    const uint64_t until = m_sched_time.load(std::memory_order_acquire);
    if (now >= until) return;
    if (stop && stop->load(std::memory_order_acquire)) return;
    const uint64_t left = (until - now) / ticks_per_us();
    m_wake_event.wait_for(left < uint64_t(kSleepStep.count()) ? std::chrono::microseconds(left)
                                                              : kSleepStep);
  }
}

void CPortTimer::wake() {
  m_sched_time.store(read_ticks(), std::memory_order_release);
  m_wake_event.set();
}

void CPortTimer::signal() { m_wake_event.set(); }

void CPortTimer::signal_state_change() { state_change_event().set(); }

bool CPortTimer::wait_state_change() { return state_change_event().wait_for(kSleepStep); }

}  // namespace zc::transport
