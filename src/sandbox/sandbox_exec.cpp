// ffmpeg-sandbox-exec: what ffmpeg-sandbox cannot do in bash before it
// becomes bwrap, so that nothing of its caller reaches the sandbox:
//
//   ffmpeg-sandbox-exec [FD...] -- PROGRAM [ARG...]
//
// joins a fresh, empty session keyring (the caller's holds its Kerberos,
// fscrypt and AFS keys), closes every descriptor above 2 but the FDs named
// (the input and the filter that bwrap takes) and runs PROGRAM, a path.
// Exit status 1 with one line "ffmpeg-sandbox: ..." when any of it fails:
// PROGRAM never runs with the caller's keys or descriptors.

#include <linux/close_range.h>
#include <linux/keyctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>

namespace {

// The wrapper keeps two; nothing in the C++ library is linked, so that a
// start loads no more than the C library.
constexpr int kMaxKept = 8;

int fail(const char* what) {
  std::fprintf(stderr, "ffmpeg-sandbox: %s: %s\n", what, std::strerror(errno));
  return 1;
}

bool parse_descriptor(std::string_view text, int& fd) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), fd);
  return error == std::errc{} && end == text.data() + text.size() && fd > 2;
}

// Closes [first, last]; without close_range (kernels before 5.9) one by one
// up to the descriptor limit, which bounds every descriptor there is.
bool close_between(unsigned first, unsigned last) {
  if (first > last) return true;
  if (syscall(SYS_close_range, first, last, 0U) == 0) return true;
  if (errno != ENOSYS) return false;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  const rlim_t end = std::min<rlim_t>({limit.rlim_max, rlim_t{last} + 1, rlim_t{INT_MAX}});
  for (rlim_t fd = first; fd < end; ++fd) close(static_cast<int>(fd));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int kept[kMaxKept];
  int kept_count = 0;
  int next = 1;
  for (; next < argc && std::string_view(argv[next]) != "--"; ++next) {
    int fd = -1;
    if (kept_count == kMaxKept || !parse_descriptor(argv[next], fd)) {
      std::fprintf(stderr, "ffmpeg-sandbox: not a descriptor above 2 to keep: %s\n", argv[next]);
      return 1;
    }
    kept[kept_count++] = fd;
  }
  if (next + 1 >= argc) {
    std::fprintf(stderr, "usage: ffmpeg-sandbox-exec [FD...] -- PROGRAM [ARG...]\n");
    return 1;
  }
  // A kernel without keys has no keyring to hand on.
  if (syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr) < 0 && errno != ENOSYS) {
    return fail("cannot make a session keyring of its own");
  }
  // In order, for the gaps between them; a handful, so by insertion.
  for (int i = 1; i < kept_count; ++i) {
    for (int j = i; j > 0 && kept[j - 1] > kept[j]; --j) std::swap(kept[j - 1], kept[j]);
  }
  unsigned first = 3;
  for (const int fd : std::span(kept, kept_count)) {
    if (!close_between(first, static_cast<unsigned>(fd) - 1))
      return fail("cannot close descriptors");
    first = static_cast<unsigned>(fd) + 1;
  }
  if (!close_between(first, ~0U)) return fail("cannot close descriptors");
  execv(argv[next + 1], argv + next + 1);
  return fail(argv[next + 1]);
}
