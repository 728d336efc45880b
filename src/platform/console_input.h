// Standard input with a bounded wait, whether it is a terminal, a pipe or a
// file, so that the thread reading it also notices when its program quits.
#pragma once

#include <cstddef>

namespace zc::platform {

// Waits up to `timeout_ms` for standard input: the bytes read (at most
// `len`), 0 when nothing arrived in time, -1 at the end of input or on error.
long read_console_input(char* buf, size_t len, int timeout_ms);

}  // namespace zc::platform
