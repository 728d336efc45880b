/* server_agent: the server side of a machine. It publishes the desktop server
 * listening on 127.0.0.2:RDP_PORT and stays online until SIGINT or SIGTERM,
 * then logs off.
 *
 *   ZELKORA_CLOUD=127.0.0.1:9990 ./server_agent DATA_DIR/ USER PASSWORD FINGER NAME RDP_PORT
 * ADDR...
 *
 * Build: cc -o server_agent server_agent.c $(pkg-config --cflags --libs zelkoraconn)
 */
#include <stdio.h>
#include <stdlib.h>

#include "common.h"

int main(int argc, char** argv) {
  if (argc < 8) {
    fprintf(stderr, "usage: server_agent DATA_DIR/ USER PASSWORD FINGER NAME RDP_PORT ADDR...\n");
    return 2;
  }
  const long rdp_port = strtol(argv[6], NULL, 10);
  if (rdp_port < 1 || rdp_port > 65535) {
    fprintf(stderr, "server_agent: bad RDP_PORT %s\n", argv[6]);
    return 2;
  }
  catch_stop_signals();
  set_debug_mode(0); /* the library's diagnostic lines: off (1 sends them to standard output) */
  initialize_zelkoraconn(argv[1], 0, 0); /* 0: the server side */
  set_zelkora_port((uint16_t)rdp_port);  /* where each tunnel leads */
  int rc = 1;
  if (log_in(argv[2], argv[3], argv[4], argv[5], argv + 7, argc - 7)) {
    printf("online status=%d\n", get_zelkora_status());
    fflush(stdout);
    /* The library answers peers and the cloud on its own threads. */
    while (!g_stop) sleep_ms(200);
    logoff_cloud();
    printf("logged off\n");
    rc = 0;
  }
  finalize_zelkoraconn();
  return rc;
}
