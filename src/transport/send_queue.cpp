#include "transport/send_queue.h"

#include <system_error>

#include "platform/thread.h"
#include "transport/udt_exception.h"

namespace zc::transport {

CSendQueue::~CSendQueue() {
  m_closing.store(true, std::memory_order_release);
  m_window_event.set();
  if (m_timer) m_timer->wake();
  if (m_thread.joinable()) m_thread.join();
}

void CSendQueue::init(CUdpChannel* channel, CPortTimer* timer) {
  m_channel = channel;
  m_timer = timer;
  m_schedule = std::make_unique<CSendSchedule>(&m_window_event, timer);
  try {
    m_thread = std::thread([this] { worker(); });
  } catch (const std::system_error& e) {
    throw CUDTException(UdtErrorCode::kNoThread, e.code().value());
  }
}

void CSendQueue::worker() {
  platform::set_thread_name("udt-send");
  sockaddr_storage addr{};
  CUdtPacket packet;
  while (!m_closing.load(std::memory_order_acquire)) {
    const uint64_t next = m_schedule->next_time();
    if (next == 0) {
      // Woken by the first socket put on the schedule, or by closing.
      m_window_event.wait();
      continue;
    }
    if (next > CPortTimer::read_ticks()) m_timer->sleep_until(next, &m_closing);
    if (m_closing.load(std::memory_order_acquire)) break;
    if (m_schedule->pop(addr, packet) > 0) {
      m_channel->sendto(reinterpret_cast<const sockaddr*>(&addr), packet);
      m_schedule->sent();
    }
  }
}

}  // namespace zc::transport
