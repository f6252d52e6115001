#include "startup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

// The C library's allocator is left at its defaults: its adaptive mmap and
// trim thresholds did as well as fixed ones on every bench model, and better
// on a deep one (bench/README.md).
void prepare_process() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is taken, which is fd since the lower ones are open.
    const int opened = open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
  signal(SIGPIPE, SIG_IGN);
}
