/*
 * Turns desktop-tunnel activity into key=value lines on print_line, from two sides. take_path_line
 * is fed library log lines and picks out those that name a path, while tunnel_command runs typed
 * commands through the library's open calls. Neither keeps state between calls.
 */
#include "tools/zelkora-host/tunnel_commands.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/zelkora-host/host.h"
#include "zelkoraconn.h"

namespace zc::host {

namespace {

constexpr char kPathLine[] = "tunnel path machine(";
constexpr char kSendPathLine[] = "send path machine(";

std::string hex(uint64_t id) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(id));
  return b;
}

// Base 0 lets the prefix choose the radix: "16" and "0x10" are both 16, and "010" is 8. Text left
// after the number is refused.
bool parse_number(const std::string& text, uint64_t& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  out = std::strtoull(text.c_str(), &end, 0);
  return end && *end == '\0';
}

}  // namespace

void take_path_line(const char* line) {
  // sizeof counts the terminating null, so one is taken off to compare just the visible prefix.
  const bool send = std::strncmp(line, kSendPathLine, sizeof kSendPathLine - 1) == 0;
  if (!send && std::strncmp(line, kPathLine, sizeof kPathLine - 1) != 0) return;
  unsigned long long id = 0;
  char path[16] = {};
  unsigned rtt = 0;
  const char* rest = line + (send ? sizeof kSendPathLine : sizeof kPathLine) - 1;
  // Two matches are enough, as the round-trip time is optional. The width 15 leaves room for the
  // null in path. "tunnel path machine(0x1f) path=NAT" yields id 0x1f and path NAT.
  const int n = std::sscanf(rest, "%llx) path=%15s average_rtt=%u", &id, path, &rtt);
  if (n < 2) return;
  std::string event = std::string(send ? "event=send-path" : "event=path") + " id=" + hex(id) +
                      " path=" + token(path);
  // A round-trip time on a tunnel path line is parsed but not printed.
  if (send && n == 3) event += " average_rtt=" + std::to_string(rtt);
  print_line(event);
}

// True means the command was recognized, even if it failed; the outcome is in the printed line.
bool tunnel_command(const std::string& cmd, std::istringstream& args) {
  std::string text;
  uint64_t id = 0;
  if (cmd == "open-desktop") {
    args >> text;
    // A missing argument leaves text empty, which parse_number refuses, so it ends as a usage
    // error too.
    if (!parse_number(text, id)) {
      print_line("error=usage command=open-desktop");
      return true;
    }
    uint16_t port = 0;
    // The library takes the id as low half, then high half: 0x100000002 is passed as 2 and 1.
    const int r = open_desktop(static_cast<uint32_t>(id), static_cast<uint32_t>(id >> 32), &port);
    // Success needs a port as well; a zero result without one is printed as result=0.
    if (r == 0 && port != 0) {
      print_line("event=desktop id=" + hex(id) + " port=" + std::to_string(port));
    } else {
      print_line("event=desktop id=" + hex(id) + " result=" + std::to_string(r));
    }
    return true;
  }
  if (cmd == "open-app") {
    args >> text;
    if (!parse_number(text, id)) {
      print_line("error=usage command=open-app");
      return true;
    }
    uint16_t port = 0;
    uint64_t real = 0, server = 0;
    const int r =
        open_app(static_cast<uint32_t>(id), static_cast<uint32_t>(id >> 32), &port, &real, &server);
    if (r == 0 && port != 0) {
      // The app and real ids are printed in decimal, the server id in hex.
      print_line("event=app app=" + std::to_string(id) + " server=" + hex(server) +
                 " real=" + std::to_string(real) + " port=" + std::to_string(port));
    } else {
      print_line("event=app app=" + std::to_string(id) + " result=" + std::to_string(r));
    }
    return true;
  }
  return false;
}

}  // namespace zc::host
