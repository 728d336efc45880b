/* Every named constant of the public header, used from a program that needs
 * nothing but the header. Built as strict C99 and, from the same text, as C++. */
#include <stdio.h>
#include <string.h>

#include "zelkoraconn.h"

struct named {
  const char* name;
  long value;
  long expected;
};

#define NAMED(n, v) \
  { #n, (long)(n), (long)(v) }

static const struct named constants[] = {
    NAMED(ZC_OK, 0),
    NAMED(ZC_NO_SESSION, -2),
    NAMED(ZC_NOT_LOGGED_IN, 2),
    NAMED(ZC_NO_USER_DIRECTORY, 1),
    NAMED(ZC_OUTPUT_TOO_SMALL, 122),
    NAMED(ZC_STATUS_FAILED, -1),
    NAMED(ZC_STATUS_IDLE, 0),
    NAMED(ZC_STATUS_CONNECTING, 1),
    NAMED(ZC_STATUS_DISPATCHER, 2),
    NAMED(ZC_STATUS_SERVER_CONNECTING, 3),
    NAMED(ZC_STATUS_LOGIN_SENT, 4),
    NAMED(ZC_STATUS_LOGGED_IN, 5),
    NAMED(ZC_STATUS_POSTED, 6),
    NAMED(ZC_ERR_NONE, 0),
    NAMED(ZC_ERR_DISPATCHER_UNREACHABLE, 0x8001),
    NAMED(ZC_ERR_NO_SERVER_REACHABLE, 0x8002),
    NAMED(ZC_ERR_LOGIN_TIMEOUT, 0x8003),
    NAMED(ZC_ERR_CLOUD_LOST, 0x8005),
    NAMED(ZC_ERR_LOCAL_PORT_BUSY, 0x8006),
    NAMED(ZC_ERR_LOGIN_REFUSED, 0x8007),
    NAMED(ZC_CLOUD_ERR_WRONG_PASSWORD, 3),
    NAMED(ZC_CLOUD_ERR_LOGGED_IN_ELSEWHERE, 4),
    NAMED(ZC_CLOUD_ERR_ACCOUNT_DISABLED, 13),
    NAMED(ZC_CLOUD_ERR_NO_SERVING_MACHINE, 14),
    NAMED(ZC_CLOUD_ERR_MACHINE_REMOVED, 15),
    NAMED(ZC_CLOUD_ERR_TUNNEL_CLOSED, 19),
    NAMED(ZC_QRCODE_SIZE, 40),
    NAMED(ZC_LAST_USER_TEXT_SIZE, 33),
    NAMED(ZC_VERSION_TEXT_SIZE, 255),
    NAMED(ZC_ADDRESS_TEXT_SIZE, 16),
    NAMED(ZELKORACONN_VERSION_MAJOR, ZELKORACONN_VERSION_MAJOR),
    NAMED(ZELKORACONN_VERSION_MINOR, ZELKORACONN_VERSION_MINOR),
    NAMED(ZELKORACONN_VERSION_PATCH, ZELKORACONN_VERSION_PATCH),
};

/* The status values in order, usable as array bounds and case labels. */
static const char* status_name(int status) {
  switch (status) {
    case ZC_NO_SESSION:
      return "no session";
    case ZC_STATUS_FAILED:
      return "failed";
    case ZC_STATUS_IDLE:
      return "idle";
    case ZC_STATUS_CONNECTING:
      return "connecting";
    case ZC_STATUS_DISPATCHER:
      return "dispatcher";
    case ZC_STATUS_SERVER_CONNECTING:
      return "server connecting";
    case ZC_STATUS_LOGIN_SENT:
      return "login sent";
    case ZC_STATUS_LOGGED_IN:
      return "logged in";
    case ZC_STATUS_POSTED:
      return "posted";
    default:
      return "?";
  }
}

int main(void) {
  char version[32];
  char code[ZC_QRCODE_SIZE + 1];
  char user[ZC_LAST_USER_TEXT_SIZE];
  char text[ZC_VERSION_TEXT_SIZE];
  char addresses[2][ZC_ADDRESS_TEXT_SIZE];
  size_t i;
  int failures = 0;
  (void)code;
  (void)user;
  (void)text;
  (void)addresses;
  for (i = 0; i < sizeof constants / sizeof constants[0]; ++i) {
    if (constants[i].value != constants[i].expected) {
      printf("%s is %ld, expected %ld\n", constants[i].name, constants[i].value,
             constants[i].expected);
      ++failures;
    }
  }
  snprintf(version, sizeof version, "%d.%d.%d", ZELKORACONN_VERSION_MAJOR,
           ZELKORACONN_VERSION_MINOR, ZELKORACONN_VERSION_PATCH);
  if (strcmp(version, ZELKORACONN_VERSION_STRING) != 0) {
    printf("ZELKORACONN_VERSION_STRING is %s, the numbers say %s\n", ZELKORACONN_VERSION_STRING,
           version);
    ++failures;
  }
  if (strcmp(status_name(ZC_STATUS_LOGGED_IN), "logged in") != 0) ++failures;
  printf("%d constants checked, %d wrong, version %s\n",
         (int)(sizeof constants / sizeof constants[0]), failures, ZELKORACONN_VERSION_STRING);
  return failures == 0 ? 0 : 1;
}
