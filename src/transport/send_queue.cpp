/*
 * Runs the thread that takes due packets off the schedule and sends them in batches. Each pass
 * reads the earliest send time, waits for it, packs what is due and passes it to the channel, then
 * reports the batch back to the schedule. An empty schedule is waited out on the window event, a
 * future send time on the port timer.
 */
#include "transport/send_queue.h"

#include <memory>
#include <system_error>

#include "platform/thread.h"
#include "transport/udt_exception.h"

namespace zc::transport {

CSendQueue::~CSendQueue() {
  // The flag goes up before both wake-ups, so the worker finds it set whichever wait it leaves.
  // The timer is null if init() never ran.
  m_closing.store(true, std::memory_order_release);
  m_window_event.set();
  if (m_timer) m_timer->wake();
  if (m_thread.joinable()) m_thread.join();
}

void CSendQueue::init(CUdpChannel* channel, CPortTimer* timer) {
  m_channel = channel;
  m_timer = timer;
  // Must exist before the thread starts, since the worker uses it at once.
  m_schedule = std::make_unique<CSendSchedule>(&m_window_event, timer);
  try {
    m_thread = std::thread([this] { worker(); });
  } catch (const std::system_error& e) {
    throw CUDTException(UdtErrorCode::kNoThread, e.code().value());
  }
}

void CSendQueue::worker() {
  platform::set_thread_name("udt-send");
  // One batch of due packets per system call where the kernel allows it.
  auto slots = std::make_unique<CSendSlot[]>(CSendSchedule::kMaxBatch);
  CUdtPacket* packets[CSendSchedule::kMaxBatch];
  const sockaddr* addrs[CSendSchedule::kMaxBatch];
  for (int i = 0; i < CSendSchedule::kMaxBatch; ++i) {
    // These pointers are set once and stay valid, because each pass refills the same slots.
    packets[i] = &slots[static_cast<size_t>(i)].packet;
    addrs[i] = reinterpret_cast<const sockaddr*>(&slots[static_cast<size_t>(i)].addr);
  }
  while (!m_closing.load(std::memory_order_acquire)) {
    const uint64_t next = m_schedule->next_time();
    if (next == 0) {
      // Woken by the first socket put on the schedule, or by closing.
      m_window_event.wait();
      continue;
    }
    uint64_t now = CPortTimer::read_ticks();
    if (next > now) {
      m_timer->sleep_until(next, &m_closing);
      // The sleep can end early; pop_due() then finds nothing due and the loop reads the head's
      // time again.
      now = CPortTimer::read_ticks();
    }
    if (m_closing.load(std::memory_order_acquire)) break;
    const int n = m_schedule->pop_due(now, slots.get(), CSendSchedule::kMaxBatch);
    if (n > 0) {
      m_channel->sendto_batch(packets, addrs, n);
      // Must follow the send: until then the payloads point into the connections, and this call
      // lets remove() return for them.
      m_schedule->sent_batch(slots.get(), n);
    }
  }
}

}  // namespace zc::transport
