/* list_machines: logs in as a client and prints the account's machines.
 *
 *   ZELKORA_CLOUD=127.0.0.1:9990 ./list_machines DATA_DIR/ USER PASSWORD [ADDR...]
 *
 * Build: cc -o list_machines list_machines.c $(pkg-config --cflags --libs zelkoraconn)
 */
#include <stdio.h>
#include <stdlib.h>

#include "common.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: list_machines DATA_DIR/ USER PASSWORD [ADDR...]\n");
    return 2;
  }
  set_debug_mode(0); /* the library's diagnostic lines: off (1 sends them to standard output) */
  initialize_zelkoraconn(argv[1], 2, 0); /* 2: a client; 0: any UDP port */
  int rc = 1;
  if (log_in(argv[2], argv[3], "example", "list_machines", argv + 4, argc - 4)) {
    /* The machine list arrives shortly after the login. */
    sleep_ms(1000);
    uint16_t count = 0;
    MachineSummary* machines = NULL;
    if (request_remote_machine_info(&count, NULL) == 122) { /* 122: count written back */
      machines = calloc(count, sizeof *machines);
      if (machines && request_remote_machine_info(&count, machines) != 0) count = 0;
    }
    for (uint16_t i = 0; machines && i < count; ++i)
      printf("machine id=0x%llx name=%s state=%u\n", (unsigned long long)machines[i].machine_id,
             machines[i].name, (unsigned)machines[i].link_state);
    printf("machines count=%u\n", machines ? (unsigned)count : 0u);
    free(machines);
    logoff_cloud();
    rc = 0;
  }
  finalize_zelkoraconn();
  return rc;
}
