#include "store/store_worker.h"

#include <chrono>

#include "log/debug_log.h"
#include "platform/thread.h"

namespace zc::store {

StoreWorker::StoreWorker(CUserConfig& store) : m_store(store) {}

StoreWorker::~StoreWorker() { stop(); }

bool StoreWorker::start() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_started || m_stopping) return m_started;
  try {
    m_thread = std::thread([this] { run(); });
    m_started = true;
  } catch (...) {
    debug_log("store worker could not be started: store work runs on the caller's thread\n");
    // Which may not wait for another program: an update the lock keeps out
    // is dropped (and nothing is saved before a load succeeds).
    m_store.set_lock_wait_ms(kShortStoreLockWaitMs);
  }
  return m_started;
}

bool StoreWorker::post(Task task, size_t bytes) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopping) return false;
    if (m_started) {
      if (m_queue.size() >= kMaxQueuedStoreTasks || bytes > kMaxQueuedStoreBytes - m_queued_bytes) {
        debug_log("store worker: queue full (%zu tasks, %zu bytes), an update is dropped\n",
                  m_queue.size(), m_queued_bytes);
        return false;
      }
      m_queue.push_back({std::move(task), bytes});
      m_queued_bytes += bytes;
      m_wake.notify_one();
      return true;
    }
  }
  task();
  return true;
}

void StoreWorker::drop_queued(const char* why) {
  if (!m_queue.empty())
    debug_log("store worker: %zu queued updates dropped (%s)\n", m_queue.size(), why);
  m_queue.clear();
  m_queued_bytes = 0;
  m_idle.notify_all();
}

void StoreWorker::reset_store() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    drop_queued("the session ended");
  }
  m_store.reset();
}

void StoreWorker::stop() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopping && !m_thread.joinable()) return;
    m_stopping = true;
    drop_queued("finalisation");
    m_wake.notify_all();
  }
  // Whatever still runs takes the file mutex only if it is free at once.
  m_store.set_lock_wait_ms(0);
  m_store.cancel_waits();
  if (m_thread.joinable()) m_thread.join();
}

bool StoreWorker::wait_idle(uint32_t max_ms) {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_idle.wait_for(lock, std::chrono::milliseconds(max_ms),
                         [this] { return m_queue.empty() && !m_running_task; });
}

void StoreWorker::run() {
  platform::set_thread_name("zc-store");
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
    if (m_stopping) break;
    Queued next = std::move(m_queue.front());
    m_queue.pop_front();
    m_queued_bytes -= next.bytes;
    m_running_task = true;
    lock.unlock();
    try {
      next.task();
    } catch (...) {
      debug_log("store worker: an update failed\n");
    }
    next.task = nullptr;  // what it held goes before the next wait
    lock.lock();
    m_running_task = false;
    if (m_queue.empty()) m_idle.notify_all();
  }
  m_running_task = false;
  m_idle.notify_all();
}

}  // namespace zc::store
