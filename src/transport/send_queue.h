// The send worker of one port: sends each scheduled socket's next data packet
// when it is due, so every socket keeps the pace its congestion control sets.
// Threads, locks and their order: README.md in this directory.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "platform/event.h"
#include "transport/send_schedule.h"
#include "transport/udp_channel.h"

namespace zc::transport {

class CSendQueue {
 public:
  CSendQueue() = default;
  // Stops the worker: it leaves within one sleep step.
  ~CSendQueue();
  CSendQueue(const CSendQueue&) = delete;
  CSendQueue& operator=(const CSendQueue&) = delete;

  // Creates the schedule and starts the worker. Raises CUDTException 3001.
  void init(CUdpChannel* channel, CPortTimer* timer);

  CSendSchedule* schedule() { return m_schedule.get(); }
  // Sends a packet directly (handshakes and control packets of the connections).
  int sendto(const sockaddr* addr, CUdtPacket& packet) { return m_channel->sendto(addr, packet); }

 private:
  void worker();

  std::thread m_thread;
  std::unique_ptr<CSendSchedule> m_schedule;
  CPortTimer* m_timer = nullptr;
  CUdpChannel* m_channel = nullptr;
  platform::AutoResetEvent m_window_event;
  std::atomic<bool> m_closing{false};
};

}  // namespace zc::transport
