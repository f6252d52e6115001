// make-seccomp-filter: writes the compiled seccomp filter that ffmpeg-sandbox
// hands to bwrap (--seccomp FD), for x86-64; a build tool, run once at build
// time, so libseccomp is needed to build, never to run.
//
//   make-seccomp-filter FILE   the filter as raw BPF (what bwrap reads)
//   make-seccomp-filter --list the denied calls, "name errno" a line, those
//                              denied only with some arguments (clone,
//                              personality, ioctl, socket) last
//
// A deny-list: every call is allowed but those below, which reach beyond
// the one process (other processes, the kernel's global state, keys, new
// processes, namespaces, shared memory) or have a record of kernel bugs
// that a decoder never needs (io_uring, bpf, userfaultfd, perf). Calls of
// another ABI (i386 through int 0x80, x32) kill the process: a 64-bit
// ffmpeg never makes them, and the filter would not see their numbers as
// the names below.

#include <fcntl.h>
#include <linux/sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>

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
};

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

// personality: only the query. The others turn off address space
// randomisation or change how the kernel reads the process; setting the
// default, which the process has already, goes with them, as one rule may
// compare an argument only once.
constexpr std::uint32_t kPersonalityQuery = 0xffffffff;

// One owner for the libseccomp context.
class Filter {
 public:
  Filter() : ctx_(seccomp_init(SCMP_ACT_ALLOW)) {}
  ~Filter() {
    if (ctx_ != nullptr) seccomp_release(ctx_);
  }
  Filter(const Filter&) = delete;
  Filter& operator=(const Filter&) = delete;

  bool made() const { return ctx_ != nullptr; }

  // 0, or the negative errno of libseccomp; names for another ABI only are skipped.
  int deny(const char* name, int error, std::span<const scmp_arg_cmp> conditions = {}) {
    const int number = seccomp_syscall_resolve_name(name);
    if (number == __NR_SCMP_ERROR) return -ENOENT;
    if (number < 0) return 0;
    return seccomp_rule_add_array(ctx_, SCMP_ACT_ERRNO(error), number,
                                  static_cast<unsigned>(conditions.size()), conditions.data());
  }

  // libseccomp's default kills only the thread; the process is what goes.
  int kill_other_abis() {
    return seccomp_attr_set(ctx_, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS);
  }

  int export_to(int fd) { return seccomp_export_bpf(ctx_, fd); }

 private:
  scmp_filter_ctx ctx_;
};

// 0, or the negative errno after saying which rule failed.
int checked(int error, const char* rule) {
  if (error != 0)
    std::fprintf(stderr, "make-seccomp-filter: %s: %s\n", rule, std::strerror(-error));
  return error;
}

int build(Filter& filter) {
  if (const int error = checked(filter.kill_other_abis(), "another ABI"); error != 0) return error;
  for (const auto& call : kDenied) {
    if (const int error = checked(filter.deny(call.name, call.error), call.name); error != 0)
      return error;
  }
  // clone without CLONE_THREAD starts a process.
  const scmp_arg_cmp no_thread[] = {SCMP_A0_64(SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0)};
  if (const int error = checked(filter.deny("clone", EPERM, no_thread), "clone"); error != 0)
    return error;
  for (const std::uint64_t flag : kCloneNamespaces) {
    const scmp_arg_cmp with_flag[] = {SCMP_A0_64(SCMP_CMP_MASKED_EQ, flag, flag)};
    if (const int error = checked(filter.deny("clone", EPERM, with_flag), "clone"); error != 0)
      return error;
  }
  // The request is an int: the upper half of the register may hold anything.
  for (const std::uint64_t request : kDeniedIoctls) {
    const scmp_arg_cmp is_request[] = {SCMP_A1_32(SCMP_CMP_EQ, request)};
    if (const int error = checked(filter.deny("ioctl", EPERM, is_request), "ioctl"); error != 0)
      return error;
  }
  for (std::uint64_t family = kFirstOtherFamily; family < kLastFamilyAllowed; ++family) {
    if (family == AF_INET6) continue;
    const scmp_arg_cmp is_family[] = {SCMP_A0_32(SCMP_CMP_EQ, family)};
    if (const int error = checked(filter.deny("socket", EAFNOSUPPORT, is_family), "socket");
        error != 0)
      return error;
  }
  const scmp_arg_cmp later_family[] = {SCMP_A0_32(SCMP_CMP_GT, kLastFamilyAllowed)};
  if (const int error = checked(filter.deny("socket", EAFNOSUPPORT, later_family), "socket");
      error != 0)
    return error;
  const scmp_arg_cmp other_personality[] = {SCMP_A0_32(SCMP_CMP_LT, kPersonalityQuery)};
  return checked(filter.deny("personality", EPERM, other_personality), "personality");
}

void list() {
  for (const auto& call : kDenied) {
    if (seccomp_syscall_resolve_name(call.name) >= 0) std::printf("%s %d\n", call.name, call.error);
  }
  std::printf("clone %d\npersonality %d\nioctl %d\nsocket %d\n", EPERM, EPERM, EPERM, EAFNOSUPPORT);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make-seccomp-filter FILE | --list\n");
    return 2;
  }
  if (std::strcmp(argv[1], "--list") == 0) {
    list();
    return 0;
  }
  Filter filter;
  if (!filter.made()) {
    std::fprintf(stderr, "make-seccomp-filter: seccomp_init failed\n");
    return 1;
  }
  if (build(filter) != 0) return 1;
  const int fd = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::fprintf(stderr, "make-seccomp-filter: %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  const int error = filter.export_to(fd);
  if (close(fd) != 0 || error != 0) {
    std::fprintf(stderr, "make-seccomp-filter: cannot write %s\n", argv[1]);
    unlink(argv[1]);
    return 1;
  }
  return 0;
}
