#include "log/debug_log.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/debug_channel.h"
#include "platform/notice.h"
#include "platform/thread.h"

namespace zc::log {
namespace {

constexpr size_t kLineBuffer = 4096;

std::atomic<int> g_mode{kModeConsole};
std::atomic<zc_debug_func> g_callback{nullptr};
std::atomic<bool> g_mutex_open{false};

// Recursive so that a mode-3 callback may log again on its own thread; never
// destroyed so that threads still logging at process exit find it alive.
std::recursive_mutex& line_mutex() {
  static auto* m = new std::recursive_mutex;
  return *m;
}

void emit(int mode, const char* text) {
  switch (mode) {
    case kModeConsole: {
      const platform::LocalTime t = platform::local_time_now();
      std::printf("TID%04x %02d:%02d:%02d.%03d %s", platform::current_thread_id(), t.hour, t.minute,
                  t.second, t.millisecond, text);
      std::fflush(stdout);
      break;
    }
    case kModeDebugger:
      platform::debug_channel_write(text);
      break;
    case kModeCallback:
      if (zc_debug_func cb = g_callback.load(std::memory_order_acquire)) cb(text);
      break;
    default:
      break;
  }
}

void log_notice(const char* line) { debug_log("%s\n", line); }

// The port layer's notices become log lines wherever the log is linked in.
[[maybe_unused]] const bool g_notices_to_log = (platform::set_notice_sink(&log_notice), true);

}  // namespace

void set_mode(int mode) { g_mode.store(mode, std::memory_order_release); }
int mode() { return g_mode.load(std::memory_order_acquire); }
void set_callback(zc_debug_func callback) { g_callback.store(callback, std::memory_order_release); }

void open_mutex() {
  line_mutex();
  g_mutex_open.store(true, std::memory_order_release);
}
void close_mutex() { g_mutex_open.store(false, std::memory_order_release); }
bool mutex_open() { return g_mutex_open.load(std::memory_order_acquire); }

}  // namespace zc::log

void debug_log(const char* format, ...) {
  using namespace zc::log;
  const int mode = g_mode.load(std::memory_order_acquire);
  if (mode == kModeOff) return;

  // Formatted before the lock is taken: the lock orders whole lines only, so
  // threads logging per message (the data path) do not queue behind each
  // other's formatting. Only the formatted bytes are read, no buffer is cleared first.
  char line[kLineBuffer];
  line[0] = '\0';
  va_list args;
  va_start(args, format);
  const int written = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);

  // A runtime that reports truncation as -1 may leave the buffer unterminated.
  const size_t cap =
      written < 0 ? kLineBuffer - 1 : std::min(static_cast<size_t>(written), kLineBuffer - 1);
  line[cap] = '\0';
  size_t n = strnlen(line, cap);  // a %c of NUL ends the line there, as before
  if (n == 0 || line[n - 1] != '\n') {
    if (n >= kLineBuffer - 1) n = kLineBuffer - 2;  // the last byte gives way to the newline
    line[n] = '\n';
    line[n + 1] = '\0';
  }

  std::unique_lock<std::recursive_mutex> lock(line_mutex(), std::defer_lock);
  if (g_mutex_open.load(std::memory_order_acquire)) lock.lock();
  try {
    emit(mode, line);
  } catch (...) {
    // A throwing host callback must not unwind through the library.
  }
}
