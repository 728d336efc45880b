// Standard input and output as byte streams: a tool that moves data or prints
// lines for scripts must not have line ends translated on the way.
#pragma once

namespace zc::platform {

// Switches standard input and output to binary mode (nothing to do on POSIX).
void set_binary_stdio();

// Whether standard error is a terminal (a person watching, not a log file).
bool stderr_is_terminal();

}  // namespace zc::platform
