// zelkora-echo: the desktop-server stand-in of the demo and the tunnel tests.
// Prints "event=listening address=A port=P" and echoes every connection until
// it is asked to stop (SIGINT or SIGTERM; Ctrl+C or a closed console on Windows).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/binary_stdio.h"
#include "platform/net.h"
#include "platform/net_startup.h"
#include "platform/stop_request.h"
#include "platform/sys_error.h"
#include "tools/common/echo_server.h"

int main(int argc, char** argv) {
  std::string address = "127.0.0.2";
  long port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--address" && i + 1 < argc) {
      address = argv[++i];
    } else if (a == "--port" && i + 1 < argc) {
      port = std::strtol(argv[++i], nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: zelkora-echo [--address A] [--port N]\n");
      return 2;
    }
  }
  zc::platform::set_binary_stdio();
  // Before any thread starts, so that none of them takes the request.
  zc::platform::capture_stop_request();
  in_addr ip{};
  if (!zc::platform::net_startup() || inet_pton(AF_INET, address.c_str(), &ip) != 1 || port < 0 ||
      port > 65535) {
    std::fprintf(stderr, "zelkora-echo: bad address or port\n");
    return 2;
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
  zc::platform::wait_for_stop_request();
  return 0;
}
