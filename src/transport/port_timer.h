// The transport's clock: microseconds, ticks, interruptible sleeps, and the
// process-wide state-change event that select-style pollers wait on.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/clock.h"
#include "platform/event.h"

namespace zc::transport {

class CPortTimer {
 public:
  // Microseconds of a monotonic clock.
  static uint64_t now_us();
  // Ticks are microseconds here: the platform clock already counts them, so
  // the frequency is 1 and every interval in microseconds is also one in ticks.
  static uint64_t read_ticks() { return now_us(); }
  static constexpr uint64_t ticks_per_us() { return 1; }

  // Sleeps until the tick count reaches t, checking every millisecond; wake()
  // ends the sleep early, and so does `stop` becoming true.
  void sleep_until(uint64_t t, const std::atomic<bool>* stop = nullptr);
  void wake();
  // Signals the wake event only (a sleep in progress rechecks its time).
  void signal();

  static void signal_state_change();
  // Waits at most 1 ms for a state change; true when one was signalled.
  static bool wait_state_change();

 private:
  std::atomic<uint64_t> m_sched_time{0};
  platform::AutoResetEvent m_wake_event;
};

}  // namespace zc::transport
