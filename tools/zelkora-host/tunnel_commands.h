// The host's desktop-tunnel commands and the path events it reads from the
// library's log.
#pragma once

#include <sstream>
#include <string>

namespace zc::host {

// Routes the library's log through the host: path lines become
// `event=path id=0x... path=NAT|TS|CLOUD`; in mode 1 every line is also printed.
void install_log(int debug_mode);
// open-desktop and open-app; false when `cmd` is neither.
bool tunnel_command(const std::string& cmd, std::istringstream& args);

}  // namespace zc::host
