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

  // Sleeps until the tick count reaches t or wake() is called (also one that
  // came since the last sleep); `stop` true ends it too. The caller looks
  // again at what is due: the sleep may end early.
  void sleep_until(uint64_t t, const std::atomic<bool>* stop = nullptr);
  void wake();
  // Signals the wake event only (a sleep in progress rechecks its time).
  void signal();

  // A socket's state changed: data became readable (acknowledged into the
  // receive buffer), room freed in a send buffer, a break, a close. Every
  // waiter wakes.
  static void signal_state_change();
  // The count of state changes so far; wait_state_change waits for it to move.
  static uint64_t state_generation();
  // Waits until a change after `seen` was signalled (true) or `timeout_us`
  // passed (false).
  static bool wait_state_change(uint64_t seen, uint64_t timeout_us);

 private:
  std::atomic<uint64_t> m_sched_time{0};
  platform::AutoResetEvent m_wake_event;
};

}  // namespace zc::transport
