/*
 * Formats a notice into a stack buffer and passes it to the sink held in an atomic pointer.
 */
#include "platform/notice.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace zc::platform {
namespace {
std::atomic<NoticeSink> g_sink{nullptr};
}  // namespace

void set_notice_sink(NoticeSink sink) { g_sink.store(sink, std::memory_order_release); }

void platform_notice(const char* format, ...) {
  NoticeSink sink = g_sink.load(std::memory_order_acquire);
  if (!sink) return;
  char line[512];
  va_list args;
  va_start(args, format);
  // Longer notices are cut to 511 characters; the sink gets a pointer valid only during its call.
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  sink(line);
}

}  // namespace zc::platform
