/* open_desktop: logs in as a client, opens the desktop of the machine named
 * NAME and prints the local port to point a desktop client at
 * (127.0.0.1:PORT). The tunnel stays open until SIGINT or SIGTERM.
 *
 *   ZELKORA_CLOUD=127.0.0.1:9990 ./open_desktop DATA_DIR/ USER PASSWORD NAME [ADDR...]
 *
 * Build: cc -o open_desktop open_desktop.c $(pkg-config --cflags --libs zelkoraconn)
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common.h"

/* The id of the machine named `name` once its direct path is synchronised
 * (link state 2), within `seconds`; 0 when it did not come. */
static uint64_t wait_for_machine(const char* name, int seconds) {
  for (int step = 0; step < seconds * 10 && !g_stop; ++step, sleep_ms(100)) {
    MachineSummary machines[64];
    uint16_t count = 64;
    if (request_remote_machine_info(&count, machines) != 0) continue;
    for (uint16_t i = 0; i < count; ++i)
      if (strcmp(machines[i].name, name) == 0 && machines[i].link_state == 2)
        return machines[i].machine_id;
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: open_desktop DATA_DIR/ USER PASSWORD NAME [ADDR...]\n");
    return 2;
  }
  catch_stop_signals();
  set_debug_mode(0); /* the library's diagnostic lines: off (1 sends them to standard output) */
  initialize_zelkoraconn(argv[1], 2, 0);
  int rc = 1;
  if (log_in(argv[2], argv[3], "example", "open_desktop", argv + 5, argc - 5)) {
    const uint64_t id = wait_for_machine(argv[4], 20);
    uint16_t port = 0;
    if (!id) {
      fprintf(stderr, "open_desktop: no machine named %s is reachable\n", argv[4]);
    } else if (open_desktop((uint32_t)id, (uint32_t)(id >> 32), &port) != 0 || port == 0) {
      fprintf(stderr, "open_desktop: the desktop of %s did not open\n", argv[4]);
    } else {
      printf("desktop id=0x%llx port=%u\n", (unsigned long long)id, (unsigned)port);
      fflush(stdout);
      while (!g_stop) sleep_ms(200);
      rc = 0;
    }
    logoff_cloud();
  }
  finalize_zelkoraconn();
  return rc;
}
