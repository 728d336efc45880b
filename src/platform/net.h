// The platform's socket address types and byte-order helpers, in one place so
// that code above the port layer never includes system socket headers itself.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif
