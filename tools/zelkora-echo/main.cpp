// zelkora-echo: the desktop-server stand-in of the demo and the tunnel tests.
// Prints "event=listening address=A port=P" and echoes every connection until
// SIGINT or SIGTERM.
#include <arpa/inet.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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
  in_addr ip{};
  if (inet_pton(AF_INET, address.c_str(), &ip) != 1 || port < 0 || port > 65535) {
    std::fprintf(stderr, "zelkora-echo: bad address or port\n");
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // every thread leaves them to sigwait

  zc::tools::EchoServer server(ntohl(ip.s_addr), static_cast<uint16_t>(port));
  if (server.port() == 0) {
    std::fprintf(stderr, "zelkora-echo: cannot listen on %s:%ld: %s\n", address.c_str(), port,
                 std::strerror(errno));
    return 1;
  }
  std::printf("event=listening address=%s port=%u\n", address.c_str(), server.port());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
