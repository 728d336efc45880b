// Diagnostic-log exports: usable at any time, before initialisation too.
#include "log/debug_log.h"
#include "zelkoraconn.h"

extern "C" {

ZC_API void set_debug_mode(int mode) { zc::log::set_mode(mode); }

ZC_API void set_debug_func(zc_debug_func callback) { zc::log::set_callback(callback); }

}  // extern "C"
