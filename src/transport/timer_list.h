// Connected sockets in the order their timers were last checked (oldest first).
// Receive worker only.
#pragma once

#include <cstdint>

#include "transport/connection.h"

namespace zc::transport {

class CTimerList {
 public:
  // Appends u (or moves it) to the tail with last-check time `ts`.
  void update(CConnection* u, uint64_t ts);
  void remove(CConnection* u);
  CTimerNode* first() const { return m_head; }
  bool empty() const { return m_head == nullptr; }

 private:
  void unlink(CTimerNode* n);

  CTimerNode* m_head = nullptr;
  CTimerNode* m_tail = nullptr;
};

}  // namespace zc::transport
