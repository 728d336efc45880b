/* What the three examples share: a short sleep, a stop flag set by SIGINT or
 * SIGTERM, and the login with its address list. Copy it along with them. */
#ifndef ZC_EXAMPLE_COMMON_H
#define ZC_EXAMPLE_COMMON_H

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <zelkoraconn.h>

#ifdef _WIN32
#include <windows.h>
static inline void sleep_ms(int ms) { Sleep((DWORD)ms); }
#else
#include <time.h>
static inline void sleep_ms(int ms) {
  struct timespec t = {ms / 1000, (long)(ms % 1000) * 1000000L};
  nanosleep(&t, NULL);
}
#endif

static volatile sig_atomic_t g_stop = 0;
static inline void on_stop(int sig) {
  (void)sig;
  g_stop = 1;
}
static inline void catch_stop_signals(void) {
  signal(SIGINT, on_stop);
  signal(SIGTERM, on_stop);
}

/* Logs in with a password and posts the addresses other machines may reach
 * this one at (IPv4 texts). 1 once logged in with the list posted. */
static inline int log_in(const char* user, const char* password, const char* finger,
                         const char* name, char* const* addresses, int count) {
  const uint32_t extra[2] = {0, 0};
  if (!login_cloud(user, password, finger, name, 0, 0, extra)) {
    fprintf(stderr, "login failed: status %d, error 0x%x\n", get_zelkora_status(),
            zelkora_last_error());
    return 0;
  }
  char list[16][16];
  if (count > 16) count = 16;
  for (int i = 0; i < count; ++i) {
    memset(list[i], 0, sizeof list[i]);
    strncpy(list[i], addresses[i], sizeof list[i] - 1);
  }
  if (post_my_ip_list(count ? (const char(*)[16])list : NULL, count) != 0) {
    fprintf(stderr, "posting the addresses failed\n");
    return 0;
  }
  /* Status 6: logged in, addresses acknowledged. */
  for (int i = 0; i < 100 && get_zelkora_status() != 6; ++i) sleep_ms(100);
  return get_zelkora_status() == 6;
}

#endif
