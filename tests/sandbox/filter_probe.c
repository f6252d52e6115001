/* Makes each call of the table below in a child of its own, after loading
 * the seccomp filter named (or none, for "-"), and prints one line a call:
 * "name<TAB>outcome", the outcome "ok", the error's name, or "killed" and
 * the signal's name. The arguments are wrong on purpose, so that outside
 * the filter each call fails harmlessly with an error of its own (EFAULT,
 * EBADF, EINVAL...) or does nothing that outlives its child, also as root;
 * under the filter a denied call gives the filter's error instead.
 *
 *   filter-probe FILTER|-
 */

#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

/* The parent walks a fixed table and forks a child for each entry; the child takes a session of
   its own, loads the filter and runs one probe, so neither a kill nor a changed process state
   reaches the next entry. The outcome comes back in the wait status alone: run ends the child with
   an exit status, and main turns that into a line. The filter is read once, before the first fork,
   and the children inherit its bytes. Nothing is judged here: main returns 0 once the whole table
   has run, whatever the outcomes were. */
#define BAD ((long)1) /* a pointer that faults */

/* How run makes the call. The kinds beyond kCall exist because the call may return twice (kFork,
   kVfork), goes through the thread library (kThread), or enters the kernel by another ABI (kI386,
   kX32). */
enum kind { kCall, kFork, kVfork, kThread, kI386, kX32 };

struct probe {
  const char* name;
  enum kind kind;
  /* Not read for kVfork and kThread, which call the library instead. */
  long number;
  /* Six is the most a Linux system call takes; entries that list fewer leave the rest zero. kFork
     passes the first five, kI386 none. */
  long args[6];
};

static const struct probe kProbes[] = {
    {"ptrace", kCall, SYS_ptrace, {-1, 0, 0, 0}},
    {"process_vm_readv", kCall, SYS_process_vm_readv, {-1, 0, 0, 0, 0, 0}},
    {"process_vm_writev", kCall, SYS_process_vm_writev, {-1, 0, 0, 0, 0, 0}},
    {"process_madvise", kCall, SYS_process_madvise, {-1, 0, 0, 0, 0}},
    {"pidfd_getfd", kCall, SYS_pidfd_getfd, {-1, 0, 0}},
    {"kcmp", kCall, SYS_kcmp, {0, 0, -1, 0, 0}},
    {"fork", kFork, SYS_fork, {0}},
    {"vfork", kVfork, SYS_vfork, {0}},
    {"clone3", kCall, SYS_clone3, {0, 0}},
    {"clone", kFork, SYS_clone, {SIGCHLD, 0, 0, 0, 0}},
    {"clone a thread in a new user namespace",
     kCall,
     SYS_clone,
     {CLONE_THREAD | CLONE_SIGHAND | CLONE_VM | CLONE_NEWUSER, 0, 0, 0, 0}},
    {"keyctl", kCall, SYS_keyctl, {-1, 0, 0, 0, 0}},
    {"add_key", kCall, SYS_add_key, {BAD, BAD, 0, 0, 0}},
    {"request_key", kCall, SYS_request_key, {BAD, BAD, 0, 0}},
    {"unshare", kCall, SYS_unshare, {-1}},
    {"setns", kCall, SYS_setns, {-1, 0}},
    {"mount", kCall, SYS_mount, {BAD, BAD, BAD, 0, 0}},
    {"umount2", kCall, SYS_umount2, {BAD, 0}},
    {"pivot_root", kCall, SYS_pivot_root, {BAD, BAD}},
    {"chroot", kCall, SYS_chroot, {BAD}},
    {"open_tree", kCall, SYS_open_tree, {-1, BAD, 0}},
    {"move_mount", kCall, SYS_move_mount, {-1, BAD, -1, BAD, 0}},
    {"fsopen", kCall, SYS_fsopen, {BAD, 0}},
    {"fsconfig", kCall, SYS_fsconfig, {-1, 0, 0, 0, 0}},
    {"fsmount", kCall, SYS_fsmount, {-1, 0, 0}},
    {"fspick", kCall, SYS_fspick, {-1, BAD, 0}},
    {"mount_setattr", kCall, SYS_mount_setattr, {-1, BAD, 0, 0, 0}},
    {"quotactl", kCall, SYS_quotactl, {0, BAD, 0, 0}},
    {"quotactl_fd", kCall, SYS_quotactl_fd, {-1, 0, 0, 0}},
    {"name_to_handle_at", kCall, SYS_name_to_handle_at, {-1, BAD, BAD, BAD, 0}},
    {"open_by_handle_at", kCall, SYS_open_by_handle_at, {-1, BAD, 0}},
    {"bpf", kCall, SYS_bpf, {-1, 0, 0}},
    {"perf_event_open", kCall, SYS_perf_event_open, {BAD, 0, -1, -1, 0}},
    {"userfaultfd", kCall, SYS_userfaultfd, {-1}},
    {"io_uring_setup", kCall, SYS_io_uring_setup, {0, BAD}},
    {"io_uring_enter", kCall, SYS_io_uring_enter, {-1, 0, 0, 0, 0, 0}},
    {"io_uring_register", kCall, SYS_io_uring_register, {-1, 0, 0, 0}},
    {"fanotify_init", kCall, SYS_fanotify_init, {-1, -1}},
    {"lookup_dcookie", kCall, SYS_lookup_dcookie, {0, BAD, 0}},
    {"mbind", kCall, SYS_mbind, {0, 0, -1, 0, 0, 0}},
    {"migrate_pages", kCall, SYS_migrate_pages, {-1, 0, BAD, BAD}},
    {"move_pages", kCall, SYS_move_pages, {-1, 1, BAD, BAD, BAD, 0}},
    {"set_mempolicy_home_node", kCall, SYS_set_mempolicy_home_node, {0, 0, -1, -1}},
    {"shmget", kCall, SYS_shmget, {0, 0, 0}},
    {"shmat", kCall, SYS_shmat, {-1, 0, 0}},
    {"shmdt", kCall, SYS_shmdt, {BAD}},
    {"shmctl", kCall, SYS_shmctl, {-1, 0, 0}},
    {"semget", kCall, SYS_semget, {0, -1, 0}},
    {"semop", kCall, SYS_semop, {-1, 0, 0}},
    {"semtimedop", kCall, SYS_semtimedop, {-1, 0, 0, 0}},
    {"semctl", kCall, SYS_semctl, {-1, 0, 0, 0}},
    {"msgget", kCall, SYS_msgget, {0x7e57ab1e, 0}}, /* an unused key, never created */
    {"msgsnd", kCall, SYS_msgsnd, {-1, 0, 0, 0}},
    {"msgrcv", kCall, SYS_msgrcv, {-1, 0, 0, 0, 0}},
    {"msgctl", kCall, SYS_msgctl, {-1, 0, 0}},
    {"init_module", kCall, SYS_init_module, {BAD, 0, BAD}},
    {"finit_module", kCall, SYS_finit_module, {-1, BAD, 0}},
    {"delete_module", kCall, SYS_delete_module, {BAD, 0}},
    {"create_module", kCall, SYS_create_module, {0}},
    {"get_kernel_syms", kCall, SYS_get_kernel_syms, {0}},
    {"query_module", kCall, SYS_query_module, {0}},
    {"kexec_load", kCall, SYS_kexec_load, {0, 0, 0, -1}},
    {"kexec_file_load", kCall, SYS_kexec_file_load, {-1, -1, 0, 0, -1}},
    {"reboot", kCall, SYS_reboot, {0, 0, 0, 0}}, /* wrong magic numbers */
    {"swapon", kCall, SYS_swapon, {BAD, 0}},
    {"swapoff", kCall, SYS_swapoff, {BAD}},
    {"acct", kCall, SYS_acct, {BAD}},
    {"syslog", kCall, SYS_syslog, {-1, 0, 0}},
    {"settimeofday", kCall, SYS_settimeofday, {BAD, 0}},
    {"clock_settime", kCall, SYS_clock_settime, {-1, 0}},
    {"clock_adjtime", kCall, SYS_clock_adjtime, {-1, BAD}},
    {"adjtimex", kCall, SYS_adjtimex, {BAD}},
    {"iopl", kCall, SYS_iopl, {-1}},
    {"ioperm", kCall, SYS_ioperm, {-1, 1, 0}},
    {"modify_ldt", kCall, SYS_modify_ldt, {-1, 0, 0}},
    {"uselib", kCall, SYS_uselib, {BAD}},
    {"ustat", kCall, SYS_ustat, {0, BAD}},
    {"sysfs", kCall, SYS_sysfs, {-1, 0, 0}},
    {"_sysctl", kCall, SYS__sysctl, {BAD}},
    {"nfsservctl", kCall, SYS_nfsservctl, {0}},
    {"vhangup", kCall, SYS_vhangup, {0}}, /* in a session of its own: no terminal */
    {"sethostname", kCall, SYS_sethostname, {BAD, 1}},
    {"setdomainname", kCall, SYS_setdomainname, {BAD, 1}},
    {"personality", kCall, SYS_personality, {0x0040000}}, /* ADDR_NO_RANDOMIZE */
    {"ioctl", kCall, SYS_ioctl, {-1, TIOCSTI, 0}},
    {"ioctl TIOCLINUX", kCall, SYS_ioctl, {-1, TIOCLINUX, 0}},
    /* Sockets of these families are made and closed with the child. */
    {"socket", kCall, SYS_socket, {AF_PACKET, SOCK_DGRAM, 0}},
    {"socket AF_VSOCK", kCall, SYS_socket, {AF_VSOCK, SOCK_STREAM, 0}},
    /* The user's and the machine's quotas, and what they tell of the host. */
    {"inotify_init", kCall, SYS_inotify_init, {0}},
    {"inotify_init1", kCall, SYS_inotify_init1, {-1}},
    {"inotify_add_watch", kCall, SYS_inotify_add_watch, {-1, BAD, 0}},
    {"rt_sigqueueinfo", kCall, SYS_rt_sigqueueinfo, {0x7ffffff0, 0, BAD}},
    {"pidfd_send_signal", kCall, SYS_pidfd_send_signal, {-1, 0, 0, 0}},
    {"kill a realtime signal", kCall, SYS_kill, {0x7ffffff0, 34}},
    {"rt_tgsigqueueinfo", kCall, SYS_rt_tgsigqueueinfo, {0x7ffffff0, 0x7ffffff0, 0, BAD}},
    {"mq_open", kCall, SYS_mq_open, {BAD, 0, 0, 0}},
    {"mq_timedsend", kCall, SYS_mq_timedsend, {-1, 0, 0, 0, 0}},
    {"mq_notify", kCall, SYS_mq_notify, {-1, 0}},
    {"vmsplice", kCall, SYS_vmsplice, {-1, 0, 0, 0}},
    {"sysinfo", kCall, SYS_sysinfo, {BAD}},
    /* Outside the allow-list, harmless with these arguments. */
    {"kill", kCall, SYS_kill, {0x7ffffff0, 0}},
    {"cachestat", kCall, 451, {-1, BAD, BAD, 0}},
    {"listmount", kCall, 458, {BAD, BAD, 0, 0}},
    {"fcntl F_SETFL", kCall, SYS_fcntl, {-1, F_SETFL, 0}},
    {"fcntl F_SETPIPE_SZ", kCall, SYS_fcntl, {-1, F_SETPIPE_SZ, 4096}},
    {"prctl PR_SET_MM", kCall, SYS_prctl, {PR_SET_MM, -1, 0, 0, 0}},
    {"prlimit64 of another process", kCall, SYS_prlimit64, {1, RLIMIT_NOFILE, 0, 0}},
    {"mmap writable and executable",
     kCall,
     SYS_mmap,
     {0, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0}},
    {"mprotect writable and executable", kCall, SYS_mprotect, {0, 0, PROT_WRITE | PROT_EXEC}},
    {"mmap huge pages",
     kCall,
     SYS_mmap,
     {0, 2 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB, -1, 0}},
    /* Allowed: the same inside and out. */
    {"getpid", kCall, SYS_getpid, {0}},
    {"mmap read-write", kCall, SYS_mmap, {0, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0}},
    {"mprotect read", kCall, SYS_mprotect, {0, 0, PROT_READ}},
    {"fcntl F_GETFD", kCall, SYS_fcntl, {-1, F_GETFD}},
    {"prlimit64 of itself", kCall, SYS_prlimit64, {0, RLIMIT_NOFILE, 0, 0}},
    {"prctl PR_GET_NAME", kCall, SYS_prctl, {PR_GET_NAME, BAD}},
    {"wait4", kCall, SYS_wait4, {-1, 0, 0, 0}},
    {"a thread", kThread, 0, {0}},
    {"personality query", kCall, SYS_personality, {0xffffffff}},
    {"ioctl TCGETS", kCall, SYS_ioctl, {-1, TCGETS, 0}},
    {"socket AF_UNIX", kCall, SYS_socket, {AF_UNIX, SOCK_STREAM, 0}},
    {"socket AF_INET6", kCall, SYS_socket, {AF_INET6, SOCK_DGRAM, 0}},
    {"socket AF_NETLINK", kCall, SYS_socket, {AF_NETLINK, SOCK_RAW, 0}},
    /* Another ABI: getpid by its i386 and its x32 number. */
    {"i386 getpid", kI386, 20, {0}},
    {"x32 getpid", kX32, 0x40000000 | SYS_getpid, {0}},
};

/* Returns at once: the probe asks whether a thread can start and be joined, not what it does. */
static void* nothing(void* unused) { return unused; }

static long i386_call(long number) {
  long result;
  /* Enters by the 32-bit gate even from a 64-bit program, so the kernel takes the number from the
     i386 table, where 20 is getpid. The C library is bypassed: the result arrives raw in the
     register and errno is not set. */
  __asm__ volatile("int $0x80" : "=a"(result) : "a"(number) : "memory");
  return result;
}

/* The child's exit status: 0 when the call succeeded, else its errno. */
static _Noreturn void run(const struct probe* probe) {
  long result = 0;
  switch (probe->kind) {
    case kCall:
    case kX32:
      /* The library wrapper returns -1 and sets errno on failure. The x32 call uses the same
         instruction as a native one and differs only by bit 30 of its number. */
      result = syscall(probe->number, probe->args[0], probe->args[1], probe->args[2],
                       probe->args[3], probe->args[4], probe->args[5]);
      break;
    case kFork:
      result = syscall(probe->number, probe->args[0], probe->args[1], probe->args[2],
                       probe->args[3], probe->args[4]);
      /* Here the new process ends, while the probe goes on with its process id and reaps it below. */
      if (result == 0) _exit(0);
      break;
    case kVfork:
      /* The library's vfork, not syscall(): the child borrows the parent's stack, and returning
         from an ordinary wrapper there would let it overwrite the return address that the parent
         still needs. For the same reason the child does nothing but _exit. */
      result = vfork();
      if (result == 0) _exit(0);
      break;
    case kThread: {
      pthread_t thread;
      /* pthread_create returns its error instead of setting errno, so it is stored there for the
         common exit below. A glibc that starts threads with clone3 falls back to clone when clone3
         gives ENOSYS, but not on other errors. */
      errno = pthread_create(&thread, NULL, nothing, NULL);
      result = errno ? -1 : pthread_join(thread, NULL);
      break;
    }
    case kI386:
      result = i386_call(probe->number);
      /* The kernel reports errors as -4095 to -1. A raw -38 becomes errno 38 (ENOSYS) and result
         -1, the same form that syscall() gives. */
      if (result < 0 && result > -4096) {
        errno = (int)-result;
        result = -1;
      }
      break;
  }
  /* The kind matters as well as the sign: socket and getpid also give positive results, which are
     no children to wait for. */
  if (result > 0 && (probe->kind == kFork || probe->kind == kVfork))
    waitpid((pid_t)result, NULL, 0);
  /* A positive result, such as a descriptor, counts as success too. Linux's errno values are below
     255, so they fit an exit status and leave 255 free to mean that the filter did not load. */
  _exit(result < 0 ? errno : 0);
}

/* Reads a file of raw BPF instructions into program; 0 on success, -1 on failure. The buffer is
   kept until the process ends, because each child loads the filter from its own copy. */
static int load(const char* path, struct sock_fprog* program) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  struct stat status;
  if (fd < 0 || fstat(fd, &status) != 0) return -1;
  /* The length counts instructions, not bytes: at 8 bytes each, a file of 800 bytes gives 100. An
     empty file gives 0, which the kernel refuses, so each line then says "no filter". */
  program->len = (unsigned short)(status.st_size / sizeof(struct sock_filter));
  program->filter = malloc((size_t)status.st_size);
  ssize_t got = program->filter ? read(fd, program->filter, (size_t)status.st_size) : -1;
  close(fd);
  /* A short read counts as failure, so a partly filled program is not loaded. */
  return got == status.st_size ? 0 : -1;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: filter-probe FILTER|-\n");
    return 2;
  }
  struct sock_fprog program = {0, NULL};
  const int filtered = strcmp(argv[1], "-") != 0;
  if (filtered && load(argv[1], &program) != 0) {
    perror(argv[1]);
    return 1;
  }
  for (size_t i = 0; i < sizeof kProbes / sizeof kProbes[0]; ++i) {
    /* Puts the finished lines out before the fork, so the child inherits no pending output and
       they are visible while the next call runs. */
    fflush(stdout);
    pid_t child = fork();
    if (child < 0) return 1;
    if (child == 0) {
      /* Done before the filter loads, so the filter has no say in it. The new session has no
         controlling terminal, which keeps vhangup away from the caller's. */
      setsid();
      /* Without privileges the kernel accepts a filter only after no_new_privs is set, hence the
         order. From the second call on, the filter also governs the waitpid and _exit in run, so
         it must let them through for an outcome to be reported. */
      if (filtered && (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
                       prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)) {
        _exit(255);
      }
      run(&kProbes[i]);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child) return 1;
    /* Tested first, since an exit status means something only for a child that exited. A filter
       that kills shows here as "killed SYS". */
    if (WIFSIGNALED(status)) {
      printf("%s\tkilled %s\n", kProbes[i].name, sigabbrev_np(WTERMSIG(status)));
    } else if (WEXITSTATUS(status) == 255) {
      printf("%s\tno filter\n", kProbes[i].name);
    } else if (WEXITSTATUS(status) == 0) {
      printf("%s\tok\n", kProbes[i].name);
    } else {
      /* For example, status 1 prints EPERM. The name is null for a number the library does not
         know. */
      const char* name = strerrorname_np(WEXITSTATUS(status));
      printf("%s\t%s\n", kProbes[i].name, name ? name : "unknown");
    }
  }
  return 0;
}
