// The diagnostic log: one printf-style function for every part of the library.
#pragma once

#include "zelkoraconn.h"

// The C runtime whose printf rules apply (the Windows build names its own).
#ifndef ZC_PRINTF_STYLE
#define ZC_PRINTF_STYLE printf
#endif

#if defined(__GNUC__)
#define ZC_PRINTF(a, b) __attribute__((format(ZC_PRINTF_STYLE, a, b)))
#else
#define ZC_PRINTF(a, b)
#endif

// Formats one line (at most 4095 bytes, newline added when missing) and hands
// it to the output of the current mode. Never fails, never throws.
void debug_log(const char* format, ...) ZC_PRINTF(1, 2);

namespace zc::log {

inline constexpr int kModeOff = 0;
inline constexpr int kModeConsole = 1;
inline constexpr int kModeDebugger = 2;
inline constexpr int kModeCallback = 3;

void set_mode(int mode);
int mode();
void set_callback(zc_debug_func callback);

// Lifecycle of the log mutex. While it is closed (before initialisation and
// after finalisation) lines are written without serialisation. Closing is a
// state change only: the lock itself lives for the whole process, so a thread
// that is waiting on it, or logs while it closes, is never left with a dead lock.
void open_mutex();
void close_mutex();
bool mutex_open();

}  // namespace zc::log
