// StoreWorker: the one thread that does the session's store I/O. The receive
// and watcher threads hand it what needs the store's files and go on, so a
// program holding the machine-wide file mutex delays the store alone, never
// the session's messages, its heartbeat or finalisation.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "store/user_config.h"

namespace zc::store {

// At most this much waits in the queue (a file-carrying answer may be up to a
// frame); beyond it a task is dropped with a log line, and the next periodic
// sync asks again.
inline constexpr size_t kMaxQueuedStoreTasks = 256;
inline constexpr size_t kMaxQueuedStoreBytes = 64u << 20;

class StoreWorker {
 public:
  using Task = std::function<void()>;

  explicit StoreWorker(CUserConfig& store);
  ~StoreWorker();
  StoreWorker(const StoreWorker&) = delete;
  StoreWorker& operator=(const StoreWorker&) = delete;

  // False when the thread cannot be started: post then runs tasks on the
  // caller's thread, and the store's waits for its file mutex get a short bound.
  bool start();
  // Queues `task`, which runs after every task posted before it. `bytes` is
  // what it holds. False (after a log line) when it was dropped.
  bool post(Task task, size_t bytes = 0);
  // End of a logged-in session: the queued tasks are dropped, a running wait
  // for the file mutex ends, and the store is reset, so nothing of the ended
  // session reaches the files.
  void reset_store();
  // Finalisation: the queued tasks are dropped, the running one stops
  // waiting for the file mutex, the thread is joined. Safe to call twice.
  void stop();
  // Tests: waits at most `max_ms` until every task posted so far has run.
  bool wait_idle(uint32_t max_ms);

 private:
  void run();
  void drop_queued(const char* why);  // under m_mutex

  CUserConfig& m_store;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::condition_variable m_idle;
  struct Queued {
    Task task;
    size_t bytes;
  };
  std::deque<Queued> m_queue;
  size_t m_queued_bytes = 0;
  bool m_running_task = false;
  bool m_stopping = false;
  bool m_started = false;
  std::thread m_thread;
};

}  // namespace zc::store
