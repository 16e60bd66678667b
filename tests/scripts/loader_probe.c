/* Loaded into a program by the dynamic loader where a user could steer it:
   writes the program's effective capabilities to the file named by
   QW_LOADER_PROBE_OUT, so a test can tell whether user code ran with them. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

__attribute__((constructor)) static void Report(void) {
  const char* out = getenv("QW_LOADER_PROBE_OUT");
  if (!out) return;
  char line[256] = "CapEff: unknown\n";
  FILE* status = fopen("/proc/self/status", "r");
  if (status) {
    while (fgets(line, sizeof line, status))
      if (strncmp(line, "CapEff:", 7) == 0) break;
    fclose(status);
  }
  int fd = open(out, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd >= 0) {
    ssize_t ignored = write(fd, line, strlen(line));
    (void)ignored;
    close(fd);
  }
}
