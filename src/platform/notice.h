// Notices of the port layer: the few events below the log that the log should
// still show (a fallback taken, a facility missing). The log installs the sink.
#pragma once

namespace zc::platform {

using NoticeSink = void (*)(const char* line);

// Lines reach `sink` from now on; nullptr drops them (the default).
void set_notice_sink(NoticeSink sink);

// Formats one line (printf style) and hands it to the sink, if any.
#ifndef ZC_PRINTF_STYLE
#define ZC_PRINTF_STYLE printf
#endif
void platform_notice(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(ZC_PRINTF_STYLE, 1, 2)))
#endif
    ;

}  // namespace zc::platform
