#include "transport/room_signal.h"

#include <algorithm>

namespace zc::transport {

int CRoomSignal::subscribe(Hook fn, void* arg) {
  std::lock_guard<std::mutex> g(m_lock);
  const int token = m_next_token++;
  m_entries.push_back({token, fn, arg});
  return token;
}

void CRoomSignal::unsubscribe(int token) {
  std::lock_guard<std::mutex> g(m_lock);
  m_entries.erase(std::remove_if(m_entries.begin(), m_entries.end(),
                                 [&](const Entry& e) { return e.token == token; }),
                  m_entries.end());
}

void CRoomSignal::fire(int32_t socket) {
  std::lock_guard<std::mutex> g(m_lock);
  for (const Entry& e : m_entries) e.fn(e.arg, socket);
}

CRoomSignal& room_signal() {
  static auto* s = new CRoomSignal;  // never destroyed: workers may outlive statics
  return *s;
}

}  // namespace zc::transport
