// Who hears that send-buffer room freed (or queued data went out) on a socket
// that asked for it: the transport's writable event, one-shot per request,
// so a sender short of room sleeps until it comes instead of polling.
// Threads, locks and their order: README.md in this directory.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

namespace zc::transport {

class CRoomSignal {
 public:
  using Hook = void (*)(void* arg, int32_t socket);

  // fn(arg, socket) runs on a transport worker; it must not block or call the
  // transport. The token for unsubscribe.
  int subscribe(Hook fn, void* arg);
  // Returns once no call of that hook runs or will run.
  void unsubscribe(int token);
  // Calls every hook (the worker that freed the room, no transport lock held).
  void fire(int32_t socket);

 private:
  struct Entry {
    int token;
    Hook fn;
    void* arg;
  };
  std::mutex m_lock;  // held across the calls: unsubscribe waits for them
  std::vector<Entry> m_entries;
  int m_next_token = 1;
};

// The process's one signal.
CRoomSignal& room_signal();

}  // namespace zc::transport
