/* A plain C host of zelkoraconn.dll, linked through the import library:
 * md5, the log setters and a login against a dispatcher that never answers
 * (ZELKORA_CLOUD points at a silent loopback port). Exit code 0 when every
 * check holds. */
#include <direct.h>
#include <process.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zelkoraconn.h"

static int g_lines = 0;

static void on_line(const char* line) {
  if (line && line[0]) ++g_lines;
}

#define CHECK(cond)                                         \
  do {                                                      \
    if (!(cond)) {                                          \
      fprintf(stderr, "c_host: check failed: %s\n", #cond); \
      return 1;                                             \
    }                                                       \
  } while (0)

int main(void) {
  const char* digest = md5("abc");
  CHECK(digest != NULL);
  CHECK(strcmp(digest, "900150983cd24fb0d6963f7d28e17f72") == 0);

  char dir[512];
  const char* temp = getenv("TEMP");
  snprintf(dir, sizeof dir, "%s\\zc-c-host-%d\\", temp ? temp : ".", _getpid());
  _mkdir(dir);

  set_debug_func(on_line);
  set_debug_mode(3);
  CHECK(get_zelkora_status() != 5);
  initialize_zelkoraconn(dir, 1, 0);
  const uint32_t extra[2] = {0, 0};
  const uint8_t ok = login_cloud("alice", "secret", "finger", "c-host", 0, 0, extra);
  CHECK(ok == 0);
  CHECK(get_zelkora_status() < 5);
  CHECK(g_lines > 0); /* the failed login was logged through the callback */
  printf("c_host: md5 ok, %d log lines, login refused (status %d, error 0x%x)\n", g_lines,
         get_zelkora_status(), zelkora_last_error());
  finalize_zelkoraconn();
  set_debug_mode(0);
  _rmdir(dir);
  return 0;
}
