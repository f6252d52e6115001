// ffmpeg-sandbox-exec: what ffmpeg-sandbox cannot do in bash, on both sides
// of bwrap:
//
//   ffmpeg-sandbox-exec outside INPUT SHOWN [FD...] -- BWRAP [ARG...]
//   ffmpeg-sandbox-exec inside FILTER-FD|- -- PROGRAM [ARG...]
//
// Outside, before the sandbox: joins a fresh, empty session keyring (the
// caller's holds its Kerberos, fscrypt and AFS keys); opens INPUT without
// blocking and refuses anything but a regular file (SHOWN is its name as
// messages quote it), as descriptor 3; keeps the caller's standard error as
// descriptor 4; closes every other descriptor above 2 but the FDs named;
// switches the machine's root to a user of the sandbox's own (root's
// processes pass every process limit), binding what bwrap binds where that
// user reaches it; dies with its caller; and runs BWRAP with its standard
// error on a pipe, so that a sandbox that cannot be made says so in one
// line.
//
// Inside, as bwrap's command: marks the sandbox made on that pipe, gives
// the program the caller's standard error again, closes the rest, sets the
// sandbox's limits (here, in its user namespace, they count the sandbox's
// processes alone) and runs PROGRAM, a path: under the filter at FILTER-FD
// in a child whose refused calls it answers, or as itself with "-" (bwrap
// loaded the filter).
//
// Exit status 1 with one line "ffmpeg-sandbox: ..." when any of it fails:
// PROGRAM never runs with the caller's keys, descriptors or limits; else
// PROGRAM's status through bwrap's, or 128 plus the signal that ended it.

// Nothing of the C++ library that needs linking: each start of ffmpeg then
// loads the C library alone.
#include <fcntl.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/keyctl.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>

namespace {

// The wrapper keeps three: the filter, the program and this launcher.
constexpr int kMaxKept = 8;
// Where the input and the caller's standard error wait for bwrap.
constexpr int kInputFd = 3;
constexpr int kStderrFd = 4;
// A root caller's sandbox runs as this user and group, in the range that
// Debian and systemd leave to no one (1879048192-2147483647), so that the
// limits below count it alone, and the kernel lets no process limit pass.
constexpr uid_t kSandboxUid = 0x7000ffff;
// Where a root caller's launcher binds the files that bwrap binds, in a
// mount namespace of its own: a folder that no bwrap and nothing it binds
// by name lives in (what it binds from descriptors is opened before).
constexpr const char* kStages[] = {"/dev/shm", "/tmp"};
// What bwrap's error text is kept of, before the sandbox is made.
constexpr std::size_t kMaxBwrapError = 4096;
// The byte that says the sandbox is made: bwrap's messages never hold one.
constexpr char kReady = '\0';

// The sandbox's own limits, soft and hard, so that nothing inside raises them.
struct Limit {
  int resource;
  rlim_t value;
};
constexpr rlim_t kKiB = 1024;
constexpr Limit kLimits[] = {
    // Threads, counted with bwrap's init: ffmpeg starts about twice as many
    // as there are processors, at most 16 for each frame-threaded decoder.
    {RLIMIT_NPROC, 1024},
    // Queued signals and POSIX message queues, which the kernel keeps outside
    // any address space.
    {RLIMIT_SIGPENDING, 64},
    {RLIMIT_MSGQUEUE, 0},
    // Locked memory: libgcrypt locks 16 KiB at start.
    {RLIMIT_MEMLOCK, 64 * kKiB},
    // ffmpeg holds about six descriptors; pipes and sockets hold kernel
    // memory that no address-space limit counts.
    {RLIMIT_NOFILE, 64},
    // The FLAC hour decodes with its frame threads within 512 MiB on 15
    // processors; a crafted size field may ask for far more.
    {RLIMIT_AS, 4 * kKiB* kKiB* kKiB},
    // No core files (memory that the input shaped), no bytes to any file.
    {RLIMIT_CORE, 0},
    {RLIMIT_FSIZE, 0},
};

int fail(const char* what) {
  std::fprintf(stderr, "ffmpeg-sandbox: %s: %s\n", what, std::strerror(errno));
  return 1;
}

int refuse(const char* what, const char* shown) {
  std::fprintf(stderr, "ffmpeg-sandbox: %s: %s\n", what, shown);
  return 1;
}

// Above 4, so never the input's or the kept standard error's.
bool parse_descriptor(std::string_view text, int& fd) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), fd);
  return error == std::errc{} && end == text.data() + text.size() && fd > kStderrFd;
}

// Waits for `child` through any signal handled meanwhile.
bool wait_for(pid_t child, int& status) {
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// A child's status as a shell gives it: 128 plus the signal that ended it.
int exit_code(int status) {
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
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

// Every descriptor from `from` on but those kept, sorted in place.
bool close_all_but(unsigned from, std::span<int> kept) {
  std::ranges::sort(kept);
  for (const int fd : kept) {
    if (!close_between(from, static_cast<unsigned>(fd) - 1)) return false;
    from = static_cast<unsigned>(fd) + 1;
  }
  return close_between(from, ~0U);
}

// The input as descriptor 3, checked as the open file: a FIFO or a device
// swapped in for it cannot make the open wait, and is refused.
int open_input(const char* path, const char* shown, struct stat& status) {
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return refuse("the input is not readable", shown);
  if (fstat(fd, &status) != 0) return fail("cannot examine the input");
  if (!S_ISREG(status.st_mode)) return refuse("the input is not a regular file", shown);
  // dup2 onto itself keeps close-on-exec: cleared for bwrap either way.
  if (fcntl(fd, F_SETFL, 0) != 0 || dup2(fd, kInputFd) != kInputFd ||
      fcntl(kInputFd, F_SETFD, 0) != 0) {
    return fail("cannot keep the input");
  }
  return 0;
}

// Whether this process is the machine's root, whose processes pass
// RLIMIT_NPROC: uid 0 in a user namespace that maps it to uid 0 outside (the
// first, or one that root made). Root of another user namespace is
// another user outside, whose processes the limit counts.
bool machine_root() {
  if (geteuid() != 0) return false;
  std::FILE* map = std::fopen("/proc/self/uid_map", "re");
  if (map == nullptr) return true;
  unsigned long inside = 0, outside = 0, count = 0;
  bool zero_outside = true;
  while (std::fscanf(map, "%lu %lu %lu", &inside, &outside, &count) == 3) {
    if (inside == 0 && count > 0) zero_outside = outside == 0;
  }
  std::fclose(map);
  return zero_outside;
}

// Root's processes pass RLIMIT_NPROC: the sandbox runs as a user of its own.
int leave_root(const struct stat& input, const char* shown) {
  // ffmpeg opens the input by its name inside, with that user's rights.
  if ((input.st_mode & S_IROTH) == 0) {
    std::fprintf(stderr,
                 "ffmpeg-sandbox: started as root, the sandbox runs as uid %u, and the input is "
                 "not readable by others: %s\n",
                 static_cast<unsigned>(kSandboxUid), shown);
    return 1;
  }
  if (setgroups(0, nullptr) != 0 || setresgid(kSandboxUid, kSandboxUid, kSandboxUid) != 0 ||
      setresuid(kSandboxUid, kSandboxUid, kSandboxUid) != 0) {
    return fail("cannot switch to the sandbox's own user");
  }
  return 0;
}

// A descriptor opened before this mount namespace refers to a mount of the
// one before, which cannot be bound here: the file is opened again by the
// name that the descriptor has, -1 unless it is the same file.
int reopen(const char* descriptor) {
  char link[32];
  char path[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%s", descriptor);
  const ssize_t length = readlink(link, path, sizeof path - 1);
  if (length <= 0) return -1;
  path[length] = '\0';
  const int fd = open(path, O_PATH | O_CLOEXEC);
  struct stat was {
  }, is{};
  if (fd >= 0 && stat(link, &was) == 0 && fstat(fd, &is) == 0 && was.st_dev == is.st_dev &&
      was.st_ino == is.st_ino && S_ISREG(is.st_mode)) {
    return fd;
  }
  if (fd >= 0) close(fd);
  errno = errno == 0 ? ESTALE : errno;
  return -1;
}

// The files that bwrap binds from descriptors may sit in folders that the
// sandbox's user cannot reach (bwrap binds by the name the descriptor has),
// so a root caller's launcher binds each into a folder of a mount
// namespace of its own, which nothing outside sees, and bwrap binds from
// there.
int stage_bound_files(std::span<char*> bwrap_args) {
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return fail("cannot make a mount namespace of its own");
  }
  int reopened[kMaxKept + 1];
  std::size_t where[kMaxKept + 1];
  int count = 0;
  for (std::size_t i = 0; i + 2 < bwrap_args.size(); ++i) {
    if (std::string_view(bwrap_args[i]) != "--ro-bind-fd") continue;
    if (count == kMaxKept + 1) return refuse("too many files to bind", bwrap_args[i + 2]);
    where[count] = i;
    reopened[count] = reopen(bwrap_args[i + 1]);
    if (reopened[count++] < 0) return fail("cannot bind a file for the sandbox's user");
  }
  // Over the files just opened, which stay reachable through their descriptors.
  const char* stage = nullptr;
  for (const char* folder : kStages) {
    if (stage == nullptr &&
        mount("ffmpeg-sandbox", folder, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=16k") == 0) {
      stage = folder;
    }
  }
  if (stage == nullptr) return fail("cannot make a folder for the sandbox's user");
  static char names[kMaxKept + 1][32];
  for (int k = 0; k < count; ++k) {
    char source[32];
    std::snprintf(source, sizeof source, "/proc/self/fd/%d", reopened[k]);
    std::snprintf(names[k], sizeof names[k], "%s/%d", stage, k);
    const int made = open(names[k], O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (made < 0 || close(made) != 0 || mount(source, names[k], nullptr, MS_BIND, nullptr) != 0) {
      return fail("cannot bind a file for the sandbox's user");
    }
    close(reopened[k]);
    bwrap_args[where[k]] = const_cast<char*>("--ro-bind");
    bwrap_args[where[k] + 1] = names[k];
  }
  return 0;
}

// bwrap's text before the sandbox is made becomes one line of ours; after
// it, what bwrap writes passes through.
int run_bwrap(char** argv) {
  int error_pipe[2];
  if (pipe2(error_pipe, O_CLOEXEC) != 0) return fail("cannot make a pipe");
  const pid_t child = fork();
  if (child < 0) return fail("cannot start bwrap");
  if (child == 0) {
    if (dup2(error_pipe[1], STDERR_FILENO) < 0) _exit(127);
    execv(argv[0], argv);
    std::fprintf(stderr, "bwrap: %s: %s\n", argv[0], std::strerror(errno));
    _exit(127);
  }
  close(error_pipe[1]);
  close(kStderrFd);
  char said[kMaxBwrapError];
  std::size_t kept = 0;
  bool ready = false;
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(error_pipe[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    std::string_view text(buffer, static_cast<std::size_t>(got));
    if (!ready) {
      const std::size_t mark = text.find(kReady);
      const std::string_view before = text.substr(0, mark);
      const std::size_t room = std::min(before.size(), sizeof said - kept);
      std::memcpy(said + kept, before.data(), room);
      kept += room;
      if (mark == std::string_view::npos) continue;
      ready = true;
      text.remove_prefix(mark + 1);
    }
    while (!text.empty()) {
      const ssize_t wrote = write(STDERR_FILENO, text.data(), text.size());
      if (wrote <= 0 && errno != EINTR) break;
      if (wrote > 0) text.remove_prefix(static_cast<std::size_t>(wrote));
    }
  }
  int status = 0;
  if (!wait_for(child, status)) return fail("cannot wait for bwrap");
  if (!ready && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    std::string_view text(said, kept);
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    std::fputs("ffmpeg-sandbox: cannot create the sandbox: ", stderr);
    if (text.empty()) text = "bwrap failed";
    for (const char c : text) std::fputc(c == '\n' ? ' ' : c, stderr);
    std::fputc('\n', stderr);
    return 1;
  }
  return exit_code(status);
}

int outside(int argc, char** argv) {
  if (argc < 6)
    return refuse("usage", "ffmpeg-sandbox-exec outside INPUT SHOWN [FD...] -- BWRAP [ARG...]");
  const char* input = argv[2];
  const char* shown = argv[3];
  int kept[kMaxKept + 2] = {kInputFd, kStderrFd};
  int kept_count = 2;
  int next = 4;
  for (; next < argc && std::string_view(argv[next]) != "--"; ++next) {
    int fd = -1;
    if (kept_count == kMaxKept + 2 || !parse_descriptor(argv[next], fd)) {
      return refuse("not a descriptor above 4 to keep", argv[next]);
    }
    kept[kept_count++] = fd;
  }
  if (next + 1 >= argc) return refuse("no bwrap to run after", "--");
  // A kernel without keys has no keyring to hand on.
  if (syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr) < 0 && errno != ENOSYS) {
    return fail("cannot make a session keyring of its own");
  }
  struct stat status {};
  if (const int error = open_input(input, shown, status); error != 0) return error;
  if (dup2(STDERR_FILENO, kStderrFd) != kStderrFd) return fail("cannot keep standard error");
  if (!close_all_but(kInputFd, std::span(kept, kept_count)))
    return fail("cannot close descriptors");
  // Read once: both steps below are for a root caller alone.
  const bool root = machine_root();
  if (root) {
    if (const int error = stage_bound_files(std::span(argv + next + 1, argv + argc)); error != 0)
      return error;
  }
  const pid_t caller = getppid();
  if (root) {
    if (const int error = leave_root(status, shown); error != 0) return error;
  }
  // bwrap dies with this launcher, and this launcher with its caller (set
  // after the switch of user, which clears it), as bwrap did when it was
  // the caller's child.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return fail("cannot die with the caller");
  if (getppid() != caller) return 1;
  return run_bwrap(argv + next + 1);
}

// The compiled filter at descriptor `text`, read whole.
bool read_filter(std::string_view text, sock_fprog& program) {
  int fd = -1;
  struct stat status {};
  if (!parse_descriptor(text, fd) || fstat(fd, &status) != 0 || status.st_size <= 0 ||
      status.st_size % sizeof(sock_filter) != 0 ||
      status.st_size / sizeof(sock_filter) > BPF_MAXINSNS) {
    errno = EINVAL;
    return false;
  }
  const auto length = static_cast<std::size_t>(status.st_size);
  static sock_filter instructions[BPF_MAXINSNS];
  std::size_t got = 0;
  while (got < length) {
    const ssize_t part = pread(fd, reinterpret_cast<char*>(instructions) + got, length - got,
                               static_cast<off_t>(got));
    if (part <= 0) return false;
    got += static_cast<std::size_t>(part);
  }
  program = {static_cast<unsigned short>(length / sizeof(sock_filter)), instructions};
  return true;
}

// The calls that the allow-list leaves to its listener, each answered
// ENOSYS as by the kernel without a listener, and counted: the count
// goes into the error text of a run that then fails.
struct Refused {
  int count = 0;
  int first = -1;
};

Refused answer(int listener) {
  seccomp_notif_sizes sizes{};
  Refused refused;
  if (syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) return refused;
  // The kernel's structures may be larger than the headers' here.
  alignas(std::max_align_t) static unsigned char request_memory[4096];
  alignas(std::max_align_t) static unsigned char response_memory[4096];
  if (sizes.seccomp_notif > sizeof request_memory ||
      sizes.seccomp_notif_resp > sizeof response_memory) {
    return refused;
  }
  auto* request = reinterpret_cast<seccomp_notif*>(request_memory);
  auto* response = reinterpret_cast<seccomp_notif_resp*>(response_memory);
  // Until every process under the filter is gone.
  for (pollfd waiting{listener, POLLIN, 0};;) {
    if (poll(&waiting, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return refused;
    }
    if ((waiting.revents & POLLIN) == 0) return refused;
    std::memset(request_memory, 0, sizes.seccomp_notif);
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, request) != 0) {
      // Interrupted, or the call's thread gone before it was read.
      if (errno == EINTR || errno == ENOENT) continue;
      return refused;
    }
    if (refused.count++ == 0) refused.first = request->data.nr;
    std::memset(response_memory, 0, sizes.seccomp_notif_resp);
    response->id = request->id;
    response->error = -ENOSYS;
    ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, response);
  }
}

// The program under the allow-list, in a child of this process that
// answers the calls outside it: the child shares this process's
// descriptors until it runs the program, so that the filter's listener,
// made in the child, stays here.
int run_filtered(const sock_fprog& program, char** argv) {
  int told[2];
  if (pipe2(told, O_CLOEXEC) != 0) return fail("cannot make a pipe");
  const long child = syscall(SYS_clone, CLONE_FILES | SIGCHLD, 0, 0, 0, 0);
  if (child < 0) return fail("cannot start the program");
  if (child == 0) {
    // One number to the parent, the listener or -1, whatever happens: it
    // reads until it has one (the pipe's ends are its too until the exec).
    long listener = -1;
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0) {
      listener =
          syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program);
      // A kernel without listeners answers the same calls ENOSYS by itself.
      if (listener < 0 && errno == EINVAL)
        listener = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program);
    }
    const int error = errno;
    const int number = listener < 0 ? -1 : static_cast<int>(listener);
    if (write(told[1], &number, sizeof number) != sizeof number || number < 0) {
      errno = error;
      _exit(fail("cannot load the seccomp filter"));
    }
    execv(argv[0], argv);
    _exit(fail(argv[0]));
  }
  int listener = -1;
  if (read(told[0], &listener, sizeof listener) != sizeof listener) listener = -1;
  close(told[0]);
  close(told[1]);
  const Refused refused = listener > 0 ? answer(listener) : Refused{};
  int status = 0;
  if (!wait_for(static_cast<pid_t>(child), status)) return fail("cannot wait for the program");
  const bool succeeded = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (refused.count > 0 && !succeeded) {
    std::fprintf(stderr,
                 "ffmpeg-sandbox: the sandbox's allow-list refused %d system call%s (the first: "
                 "number %d); an ffmpeg that needs calls beyond Debian's runs with "
                 "FFMPEG_SANDBOX_FILTER=deny-list\n",
                 refused.count, refused.count == 1 ? "" : "s", refused.first);
  }
  return exit_code(status);
}

int inside(int argc, char** argv) {
  if (argc < 5 || std::string_view(argv[3]) != "--") {
    return refuse("usage", "ffmpeg-sandbox-exec inside FILTER-FD|- -- PROGRAM [ARG...]");
  }
  // After this byte the launcher outside passes bwrap's text through.
  if (write(STDERR_FILENO, &kReady, 1) != 1 || dup2(kStderrFd, STDERR_FILENO) != STDERR_FILENO) {
    return fail("cannot give back standard error");
  }
  sock_fprog program{};
  const bool filtered = std::string_view(argv[2]) != "-";
  if (filtered && !read_filter(argv[2], program)) return fail("cannot read the seccomp filter");
  // bwrap leaves open what it bound from descriptors.
  if (!close_between(kInputFd, ~0U)) return fail("cannot close descriptors");
  for (const Limit& limit : kLimits) {
    rlimit now{};
    if (getrlimit(limit.resource, &now) != 0) return fail("cannot read a limit");
    // Where the caller's hard limit is lower already, the caller's stays.
    const rlim_t value = std::min(limit.value, now.rlim_max);
    const rlimit wanted{value, value};
    if (setrlimit(limit.resource, &wanted) != 0) return fail("cannot set the sandbox's limits");
  }
  if (filtered) return run_filtered(program, argv + 4);
  execv(argv[4], argv + 4);
  return fail(argv[4]);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "outside") return outside(argc, argv);
  if (mode == "inside") return inside(argc, argv);
  std::fprintf(stderr, "usage: ffmpeg-sandbox-exec outside|inside ...\n");
  return 1;
}
