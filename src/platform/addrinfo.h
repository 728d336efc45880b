// Address lookup results (addrinfo) and timeval, the types the transport's
// rendezvous and select calls take.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/time.h>
#endif
