/* A minimal host program built against an installed libzelkoraconn. */
#include <stdio.h>
#include <zelkoraconn.h>

static int lines;
static void on_line(const char* line) {
  (void)line;
  ++lines;
}

int main(void) {
  set_debug_func(on_line);
  set_debug_mode(3);
  set_debug_mode(0);
  printf("host ok %d %s\n", lines, md5("abc"));
  return 0;
}
