// The host's desktop-tunnel commands and the path events it reads from the
// library's log.
#pragma once

#include <sstream>
#include <string>

namespace zc::host {

// A library log line naming a machine's tunnel path becomes
// `event=path id=0x... path=NAT|TS|CLOUD`; other lines are left alone.
void take_path_line(const char* line);
// open-desktop and open-app; false when `cmd` is neither.
bool tunnel_command(const std::string& cmd, std::istringstream& args);

}  // namespace zc::host
