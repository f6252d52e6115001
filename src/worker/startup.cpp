#include "startup.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "audio/window_cutter.h"

namespace {

// Each group of windows is allocated and freed whole. By default the C
// library maps large blocks afresh and hands freed memory back at once, so
// every group faulted in its pages again: about 3% of a run's time.
constexpr int kMmapThresholdBytes = 4 << 20;   // above the largest window and the cutter's buffer
constexpr int kTrimThresholdBytes = 64 << 20;  // free memory kept for the next groups
static_assert(kBufferReserveSamples * sizeof(float) < kMmapThresholdBytes,
              "the cutter's buffer and every window must stay below the mmap threshold");

}  // namespace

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
  mallopt(M_MMAP_THRESHOLD, kMmapThresholdBytes);
  mallopt(M_TRIM_THRESHOLD, kTrimThresholdBytes);
}
