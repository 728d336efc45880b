/*
 * Starts and ends Winsock 2.2; each successful start needs its own cleanup.
 */
#include "platform/net_startup.h"

#include <winsock2.h>

namespace zc::platform {

bool net_startup() {
  WSADATA data;
  return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

void net_cleanup() { WSACleanup(); }

}  // namespace zc::platform
