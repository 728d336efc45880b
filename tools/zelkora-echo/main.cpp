// zelkora-echo: the desktop-server stand-in of the demo and the tunnel tests.
// Prints "event=listening address=A port=P" and echoes every connection until
// it is asked to stop (SIGINT or SIGTERM; Ctrl+C or a closed console on Windows).
// With --commands it reads commands from standard input: "close" ends the
// newest connection mid-stream as a desktop server ending a session would.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "platform/binary_stdio.h"
#include "platform/net.h"
#include "platform/net_startup.h"
#include "platform/stop_request.h"
#include "platform/sys_error.h"
#include "tools/common/cli.h"
#include "tools/common/echo_server.h"

namespace {

constexpr const char* kUsage =
    "usage: zelkora-echo [--address A] [--port N] [--commands]\n"
    "       zelkora-echo -h|--help | --version\n"
    "Listens on A:N (127.0.0.2, a free port by default), prints\n"
    "\"event=listening address=A port=P\" and echoes every connection until SIGINT or SIGTERM.\n"
    "--commands: reads lines from standard input; \"close\" ends the newest connection\n"
    "mid-stream (its backlog written, then its end) and prints\n"
    "\"event=closed conn=I read=R written=W crc_written=X\" (\"event=closed conn=0\" if none).\n";

}  // namespace

int main(int argc, char** argv) {
  if (const int r = zc::tools::help_or_version(argc, argv, "zelkora-echo", kUsage); r >= 0)
    return r;
  std::string address = "127.0.0.2";
  long port = 0;
  bool commands = false;
  // Before the address is parsed: the Windows socket layer wants it first.
  const bool net = zc::platform::net_startup();
  in_addr ip{};
  inet_pton(AF_INET, address.c_str(), &ip);
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--commands") {
      commands = true;
      continue;
    }
    if (a != "--address" && a != "--port")
      return zc::tools::usage_error("zelkora-echo", ("unknown option " + a).c_str(), kUsage);
    if (i + 1 >= argc)
      return zc::tools::usage_error("zelkora-echo", (a + " needs a value").c_str(), kUsage);
    const std::string v = argv[++i];
    char* end = nullptr;
    if (a == "--address") {
      address = v;
      if (inet_pton(AF_INET, address.c_str(), &ip) != 1)
        return zc::tools::usage_error(
            "zelkora-echo", ("--address " + v + " is not an IPv4 address").c_str(), kUsage);
    } else if (port = std::strtol(v.c_str(), &end, 10);
               v.empty() || *end != '\0' || port < 0 || port > 65535) {
      return zc::tools::usage_error(
          "zelkora-echo", ("--port " + v + " is not a port from 0 to 65535").c_str(), kUsage);
    }
  }
  zc::platform::set_binary_stdio();
  // Before any thread starts, so that none of them takes the request.
  zc::platform::capture_stop_request();
  if (!net) {
    std::fprintf(stderr, "zelkora-echo: the network layer did not start\n");
    return 1;
  }
  zc::tools::EchoServer server(ntohl(ip.s_addr), static_cast<uint16_t>(port));
  if (server.port() == 0) {
    const int err = zc::platform::last_system_error();
    std::fprintf(stderr, "zelkora-echo: cannot listen on %s:%ld: %s\n", address.c_str(), port,
                 zc::platform::system_error_text(err).c_str());
    return 1;
  }
  std::printf("event=listening address=%s port=%u\n", address.c_str(), server.port());
  std::fflush(stdout);
  if (commands) {
    // Detached: a read of standard input cannot be interrupted portably; the
    // process ends with it blocked there.
    std::thread([&server] {
      std::string line;
      while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line != "close") {
          std::printf("error=unknown-command\n");
        } else if (const auto c = server.close_newest(); !c.found) {
          std::printf("event=closed conn=0\n");
        } else {
          std::printf("event=closed conn=%zu read=%llu written=%llu crc_written=%08x\n", c.index,
                      static_cast<unsigned long long>(c.read),
                      static_cast<unsigned long long>(c.written), c.crc_written);
        }
        std::fflush(stdout);
      }
    }).detach();
  }
  zc::platform::wait_for_stop_request();
  return 0;
}
