// make-seccomp-filter: writes a compiled seccomp filter that ffmpeg-sandbox
// hands to bwrap (--seccomp FD), for x86-64; a build tool, run at build
// time, so libseccomp is needed to build, never to run.
//
//   make-seccomp-filter --allow-list FILE  what Debian's ffmpeg needs, no more
//   make-seccomp-filter --deny-list FILE   everything but what reaches beyond
//                                          the one process
//
// The allow-list holds the calls, and for ioctl, fcntl, prctl, clone, mmap,
// mprotect and prlimit64 the arguments, that strace -f measured of Debian
// 12's ffmpeg 5.1 with glibc 2.36 decoding every format the tests use, with
// its threads, and what the C library and ffmpeg-sandbox-exec need at start
// and at exit. Every other call answers ENOSYS, as on a kernel without it:
// a call that a later kernel adds is closed too, and the C library falls
// back where it has a fallback. The deny-list (for an ffmpeg built
// elsewhere, FFMPEG_SANDBOX_FILTER=deny-list) allows all but the calls that
// reach beyond the one process (other processes, the kernel's global state,
// keys, new processes, namespaces, memory or quotas that no limit of the
// process counts) or have a record of kernel bugs that a decoder never
// needs. Both answer those calls EPERM, and both kill a call through
// another ABI (i386 through int 0x80, x32): a 64-bit ffmpeg never makes one,
// and the filter would not see its numbers as the names below.

#include <fcntl.h>
#include <linux/sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>

namespace {

struct DeniedCall {
  const char* name;
  int error;
};

// What Flatpak's and Docker's default profiles deny, and what this one job
// does without: one process (no fork, vfork or clone of a process), no
// System V IPC, no io_uring.
constexpr DeniedCall kDenied[] = {
    // Other processes: tracing, reading and writing their memory, their
    // descriptors, comparing their resources.
    {"ptrace", EPERM},
    {"process_vm_readv", EPERM},
    {"process_vm_writev", EPERM},
    {"process_madvise", EPERM},
    {"pidfd_getfd", EPERM},
    {"kcmp", EPERM},
    // New processes: ffmpeg decodes with threads, which clone makes with
    // CLONE_THREAD (the rules below). clone3's flags sit in memory that a
    // filter cannot read: ENOSYS makes the C library fall back to clone.
    {"fork", EPERM},
    {"vfork", EPERM},
    {"clone3", ENOSYS},
    // Keys: the caller's keyrings hold Kerberos, fscrypt and AFS keys.
    {"keyctl", EPERM},
    {"add_key", EPERM},
    {"request_key", EPERM},
    // Namespaces and mounts.
    {"unshare", EPERM},
    {"setns", EPERM},
    {"mount", EPERM},
    {"umount2", EPERM},
    {"pivot_root", EPERM},
    {"chroot", EPERM},
    {"open_tree", EPERM},
    {"move_mount", EPERM},
    {"fsopen", EPERM},
    {"fsconfig", EPERM},
    {"fsmount", EPERM},
    {"fspick", EPERM},
    {"mount_setattr", EPERM},
    {"quotactl", EPERM},
    {"quotactl_fd", EPERM},
    {"name_to_handle_at", EPERM},
    {"open_by_handle_at", EPERM},
    // Kernel interfaces with a long record of bugs, which no decoder needs.
    {"bpf", EPERM},
    {"perf_event_open", EPERM},
    {"userfaultfd", EPERM},
    {"io_uring_setup", EPERM},
    {"io_uring_enter", EPERM},
    {"io_uring_register", EPERM},
    {"fanotify_init", EPERM},
    {"lookup_dcookie", EPERM},
    // Memory placement of other processes and of shared pages. The calling
    // thread's own policy (get_mempolicy, set_mempolicy) stays allowed:
    // Debian's ffmpeg asks for it at every start.
    {"mbind", EPERM},
    {"migrate_pages", EPERM},
    {"move_pages", EPERM},
    {"set_mempolicy_home_node", EPERM},
    // System V IPC: shared memory outlives the process and no address-space
    // limit counts it once detached.
    {"shmget", EPERM},
    {"shmat", EPERM},
    {"shmdt", EPERM},
    {"shmctl", EPERM},
    {"semget", EPERM},
    {"semop", EPERM},
    {"semtimedop", EPERM},
    {"semctl", EPERM},
    {"msgget", EPERM},
    {"msgsnd", EPERM},
    {"msgrcv", EPERM},
    {"msgctl", EPERM},
    // The machine's own state: modules, kexec, time, swap, accounting,
    // reboot, the kernel log, port I/O.
    {"init_module", EPERM},
    {"finit_module", EPERM},
    {"delete_module", EPERM},
    {"create_module", EPERM},
    {"get_kernel_syms", EPERM},
    {"query_module", EPERM},
    {"kexec_load", EPERM},
    {"kexec_file_load", EPERM},
    {"reboot", EPERM},
    {"swapon", EPERM},
    {"swapoff", EPERM},
    {"acct", EPERM},
    {"syslog", EPERM},
    {"settimeofday", EPERM},
    {"clock_settime", EPERM},
    {"clock_adjtime", EPERM},
    {"adjtimex", EPERM},
    {"iopl", EPERM},
    {"ioperm", EPERM},
    {"modify_ldt", EPERM},
    {"uselib", EPERM},
    {"ustat", EPERM},
    {"sysfs", EPERM},
    {"_sysctl", EPERM},
    {"nfsservctl", EPERM},
    {"vhangup", EPERM},
    {"sethostname", EPERM},
    {"setdomainname", EPERM},
    // What the user's or the machine's quotas count, not the process's:
    // inotify instances and watches (and what they tell of the programs
    // that others run), queued signals, POSIX message queues, and pages
    // pinned into a pipe that no address-space limit sees.
    {"inotify_init", EPERM},
    {"inotify_init1", EPERM},
    {"inotify_add_watch", EPERM},
    {"rt_sigqueueinfo", EPERM},
    {"pidfd_send_signal", EPERM},
    {"rt_tgsigqueueinfo", EPERM},
    {"mq_open", EPERM},
    {"mq_timedsend", EPERM},
    {"mq_notify", EPERM},
    {"vmsplice", EPERM},
    // The machine's memory, load, uptime and count of processes.
    {"sysinfo", EPERM},
};

// The allow-list: what Debian's ffmpeg calls on every format, each line as
// strace showed it, what the C library needs at start and exit besides
// (fstat, mremap, munlock, the clocks and sleeps, tgkill for abort), and
// what a shell needs to run a script that FFMPEG names, dash or bash
// (dup2, getppid, getpgrp, uname, fcntl F_DUPFD, ioctl TIOCGPGRP). The
// calls allowed only with some arguments follow below.
constexpr const char* kAllowed[] = {
    // Files: the input, the libraries, ffmpeg's probes of /sys and /etc.
    "read",
    "write",
    "pread64",
    "openat",
    "close",
    "newfstatat",
    "fstat",
    "lseek",
    "access",
    "statfs",
    "getdents64",
    "dup2",
    // Memory.
    "munmap",
    "madvise",
    "brk",
    "mremap",
    "mlock",
    "munlock",
    "set_mempolicy",
    "get_mempolicy",
    // Threads and their synchronisation.
    "futex",
    "sched_yield",
    "sched_getaffinity",
    "rseq",
    "set_robust_list",
    "set_tid_address",
    "exit",
    "exit_group",
    "gettid",
    "tgkill",
    // Signals, for the C library's own use.
    "rt_sigprocmask",
    "rt_sigaction",
    "rt_sigreturn",
    "restart_syscall",
    // The process and the clocks.
    "execve",
    "arch_prctl",
    "getpid",
    "getuid",
    "geteuid",
    "getgid",
    "getegid",
    "getrusage",
    "getrandom",
    "clock_gettime",
    "clock_getres",
    "gettimeofday",
    "nanosleep",
    "clock_nanosleep",
    // A shell's, for a script in ffmpeg's place.
    "getppid",
    "getpgrp",
    "uname",
};

// clone: a thread, with exactly the flags of the C library's pthread_create.
constexpr std::uint64_t kThreadFlags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND |
                                       CLONE_THREAD | CLONE_SYSVSEM | CLONE_SETTLS |
                                       CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID;
// ioctl: only whether a descriptor is a terminal, and a shell's question of
// its process group (the wrapper refuses terminals, so both fail ENOTTY).
constexpr std::uint64_t kAllowedIoctls[] = {TCGETS, TIOCGPGRP};
// fcntl: a descriptor's own flags, copies and close-on-exec; not F_SETFL, which
// changes an open file that the caller may share (O_NONBLOCK on its
// terminal or pipe), nor locks, leases, notifications or pipe sizes.
constexpr std::uint64_t kAllowedFcntls[] = {F_GETFD, F_SETFD, F_GETFL, F_DUPFD, F_DUPFD_CLOEXEC};
// prctl: the capability bounding set (libcap-ng asks at start) and thread names.
constexpr std::uint64_t kAllowedPrctls[] = {PR_CAPBSET_READ, PR_SET_NAME, PR_GET_NAME};
// mmap and mprotect: never writable and executable at once; no huge pages
// of the machine's shared pool.
constexpr std::uint64_t kWriteExecute = PROT_WRITE | PROT_EXEC;
constexpr std::uint64_t kProtections[] = {0, PROT_WRITE, PROT_EXEC};

// Namespaces: refused on clone even beside CLONE_THREAD, which the kernel
// mostly refuses too.
constexpr std::uint64_t kCloneNamespaces[] = {CLONE_NEWNS,  CLONE_NEWCGROUP, CLONE_NEWUTS,
                                              CLONE_NEWIPC, CLONE_NEWUSER,   CLONE_NEWPID,
                                              CLONE_NEWNET};

// Socket families: only local, IP and netlink sockets, as in Flatpak's
// profile; the rarer families (packet, crypto, vsock, ...) have a long
// record of kernel bugs, and ffmpeg makes no socket here at all. The rules
// refuse each family number from 3 to 15 but 10 (AF_INET6), and every one
// above 16 (AF_NETLINK).
constexpr std::uint64_t kFirstOtherFamily = AF_INET + 1;
constexpr std::uint64_t kLastFamilyAllowed = AF_NETLINK;

// Typing into a terminal and its console requests (CVE-2017-5226 and kin).
constexpr std::uint64_t kDeniedIoctls[] = {TIOCSTI, TIOCLINUX};

// The kernel's first realtime signal, below what the C library reserves.
constexpr std::uint64_t kFirstRealtimeSignal = 32;

// personality: only the query. The others turn off address space
// randomisation or change how the kernel reads the process; setting the
// default, which the process has already, goes with them, as one rule may
// compare an argument only once.
constexpr std::uint32_t kPersonalityQuery = 0xffffffff;

// One owner for the libseccomp context.
class Filter {
 public:
  explicit Filter(std::uint32_t default_action) : ctx_(seccomp_init(default_action)) {}
  ~Filter() {
    if (ctx_ != nullptr) seccomp_release(ctx_);
  }
  Filter(const Filter&) = delete;
  Filter& operator=(const Filter&) = delete;

  bool made() const { return ctx_ != nullptr; }

  // 0, or the negative errno of libseccomp after saying which rule failed;
  // names for another ABI only are skipped.
  int add(std::uint32_t action, const char* name, std::span<const scmp_arg_cmp> conditions = {}) {
    const int number = seccomp_syscall_resolve_name(name);
    if (number == __NR_SCMP_ERROR) return report(-ENOENT, name);
    if (number < 0) return 0;
    return report(
        seccomp_rule_add_array(ctx_, action, number, static_cast<unsigned>(conditions.size()),
                               conditions.data()),
        name);
  }

  int deny(const char* name, int error, std::span<const scmp_arg_cmp> conditions = {}) {
    return add(SCMP_ACT_ERRNO(static_cast<std::uint32_t>(error)), name, conditions);
  }

  int allow(const char* name, std::span<const scmp_arg_cmp> conditions = {}) {
    return add(SCMP_ACT_ALLOW, name, conditions);
  }

  // The call allowed when its argument `arg`, an int, is one of values.
  int allow_each(const char* name, unsigned arg, std::span<const std::uint64_t> values) {
    for (const std::uint64_t value : values) {
      const scmp_arg_cmp is_value[] = {{arg, SCMP_CMP_MASKED_EQ, 0xffffffffU, value}};
      if (const int error = allow(name, is_value); error != 0) return error;
    }
    return 0;
  }

  // libseccomp's default kills only the thread; the process is what goes.
  int kill_other_abis() {
    return report(seccomp_attr_set(ctx_, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS),
                  "another ABI");
  }

  int export_to(int fd) { return seccomp_export_bpf(ctx_, fd); }

 private:
  static int report(int error, const char* rule) {
    if (error != 0)
      std::fprintf(stderr, "make-seccomp-filter: %s: %s\n", rule, std::strerror(-error));
    return error;
  }

  scmp_filter_ctx ctx_;
};

// Stops at the first rule that fails: FIRST(rule) returns its error.
#define FIRST(rule) \
  if (const int error_ = (rule); error_ != 0) return error_

// What both lists refuse, with EPERM (clone3 with ENOSYS).
int deny_named(Filter& filter) {
  FIRST(filter.kill_other_abis());
  for (const auto& call : kDenied) FIRST(filter.deny(call.name, call.error));
  return 0;
}

int build_deny_list(Filter& filter) {
  FIRST(deny_named(filter));
  // clone without CLONE_THREAD starts a process.
  const scmp_arg_cmp no_thread[] = {SCMP_A0_64(SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0)};
  FIRST(filter.deny("clone", EPERM, no_thread));
  for (const std::uint64_t flag : kCloneNamespaces) {
    const scmp_arg_cmp with_flag[] = {SCMP_A0_64(SCMP_CMP_MASKED_EQ, flag, flag)};
    FIRST(filter.deny("clone", EPERM, with_flag));
  }
  // The request is an int: the upper half of the register may hold anything.
  for (const std::uint64_t request : kDeniedIoctls) {
    const scmp_arg_cmp is_request[] = {SCMP_A1_32(SCMP_CMP_EQ, request)};
    FIRST(filter.deny("ioctl", EPERM, is_request));
  }
  for (std::uint64_t family = kFirstOtherFamily; family < kLastFamilyAllowed; ++family) {
    if (family == AF_INET6) continue;
    const scmp_arg_cmp is_family[] = {SCMP_A0_32(SCMP_CMP_EQ, family)};
    FIRST(filter.deny("socket", EAFNOSUPPORT, is_family));
  }
  const scmp_arg_cmp later_family[] = {SCMP_A0_32(SCMP_CMP_GT, kLastFamilyAllowed)};
  FIRST(filter.deny("socket", EAFNOSUPPORT, later_family));
  // A realtime signal that kill queues passes the queued-signal limit (the
  // kernel lets signals from kill past it); the others do not queue.
  const scmp_arg_cmp realtime[] = {SCMP_A1_32(SCMP_CMP_GE, kFirstRealtimeSignal)};
  FIRST(filter.deny("kill", EPERM, realtime));
  const scmp_arg_cmp other_personality[] = {SCMP_A0_32(SCMP_CMP_LT, kPersonalityQuery)};
  return filter.deny("personality", EPERM, other_personality);
}

int build_allow_list(Filter& filter) {
  FIRST(deny_named(filter));
  for (const char* name : kAllowed) FIRST(filter.allow(name));
  const scmp_arg_cmp thread[] = {SCMP_A0_64(SCMP_CMP_EQ, kThreadFlags)};
  FIRST(filter.allow("clone", thread));
  FIRST(filter.allow_each("ioctl", 1, kAllowedIoctls));
  FIRST(filter.allow_each("fcntl", 1, kAllowedFcntls));
  FIRST(filter.allow_each("prctl", 0, kAllowedPrctls));
  // Its own limits only, which without privileges it can lower, never raise.
  const scmp_arg_cmp own[] = {SCMP_A0_32(SCMP_CMP_EQ, 0)};
  FIRST(filter.allow("prlimit64", own));
  for (const std::uint64_t protection : kProtections) {
    const scmp_arg_cmp mapping[] = {SCMP_A2_64(SCMP_CMP_MASKED_EQ, kWriteExecute, protection),
                                    SCMP_A3_64(SCMP_CMP_MASKED_EQ, MAP_HUGETLB, 0)};
    FIRST(filter.allow("mmap", mapping));
    const scmp_arg_cmp change[] = {SCMP_A2_64(SCMP_CMP_MASKED_EQ, kWriteExecute, protection)};
    FIRST(filter.allow("mprotect", change));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc == 3 ? argv[1] : "";
  if (mode != "--allow-list" && mode != "--deny-list") {
    std::fprintf(stderr, "usage: make-seccomp-filter --allow-list|--deny-list FILE\n");
    return 2;
  }
  const bool allow_list = mode == "--allow-list";
  // The allow-list's other calls go to the listener of ffmpeg-sandbox-exec,
  // which answers ENOSYS and counts them; without one the kernel answers
  // ENOSYS itself.
  Filter filter(allow_list ? SCMP_ACT_NOTIFY : SCMP_ACT_ALLOW);
  if (!filter.made()) {
    std::fprintf(stderr, "make-seccomp-filter: seccomp_init failed\n");
    return 1;
  }
  if ((allow_list ? build_allow_list(filter) : build_deny_list(filter)) != 0) return 1;
  const int fd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::fprintf(stderr, "make-seccomp-filter: %s: %s\n", argv[2], std::strerror(errno));
    return 1;
  }
  const int error = filter.export_to(fd);
  if (close(fd) != 0 || error != 0) {
    std::fprintf(stderr, "make-seccomp-filter: cannot write %s\n", argv[2]);
    unlink(argv[2]);
    return 1;
  }
  return 0;
}
