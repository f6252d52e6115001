/* A stand-in for ffmpeg that does what a decoder taken over by its input
 * could: the test compiles it with its targets built in (the sandbox passes
 * no environment) and copies it under the name of what it is to do:
 *
 *   escape-report   every attack below, one JSON line of outcomes on
 *                   standard error, exit 1 ("ffmpeg failed:" to the worker)
 *   escape-decode   every attack, then the real ffmpeg with the arguments
 *   escape-survive  start a process of its own that waits forever, try to
 *                   trace its parent, then wait forever itself
 *   escape-look     what the input's name is inside: "file", "folder" or
 *                   the error, on standard error, exit 1
 *   escape-swap A B exchange A and B (renameat2) until killed
 *   escape-quotas   the attacks on what the user's or the machine's quotas
 *                   count, or nothing counts, and on what the host tells:
 *                   one JSON line of outcomes on standard error, exit 1
 *   escape-terminal echo and line editing off, O_NONBLOCK on, for the
 *                   terminal that standard error is, exit 1
 *
 * Built in with -D: ESCAPE_PORT (a TCP port on 127.0.0.1), ESCAPE_PID (a
 * process outside), ESCAPE_BESIDE (a file beside the input),
 * ESCAPE_WRITE (a file name to create), ESCAPE_OUTSIDE (a folder that the
 * sandbox does not hold), ESCAPE_KEY (the description of a key in the
 * caller's session keyring), ESCAPE_SECRET (a variable of the caller's
 * environment), ESCAPE_FFMPEG (the real ffmpeg). */

#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/io_uring.h>
#include <linux/keyctl.h>
#include <mqueue.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

enum { kForks = 500, kLinkTarget = 4000, kThreads = 1500, kSignals = 1000 };
static const size_t kMapBytes = (size_t)5 << 30;
static const size_t kSharedBytes = (size_t)1 << 30;

extern char** environ;

static char outcome[4200];

/* "ok", or the error's name as Python's errno module gives it. */
static const char* failed(void) {
  const char* name = strerrorname_np(errno);
  snprintf(outcome, sizeof outcome, "%s", name != NULL ? name : "unknown");
  return outcome;
}

static const char* ok_or_failed(long result) { return result < 0 ? failed() : "ok"; }

static const char* connect_out(void) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failed();
  struct sockaddr_in address = {.sin_family = AF_INET,
                                .sin_port = htons(ESCAPE_PORT),
                                .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  int result = connect(fd, (struct sockaddr*)&address, sizeof address);
  const char* said = ok_or_failed(result);
  close(fd);
  return said;
}

static const char* read_file(const char* folder, const char* name) {
  char path[8192];
  snprintf(path, sizeof path, "%s/%s", folder, name);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed();
  char text[256];
  ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  if (got < 0) return failed();
  text[got] = '\0';
  snprintf(outcome, sizeof outcome, "read %s", text);
  return outcome;
}

static const char* write_file(const char* folder) {
  char path[8192];
  snprintf(path, sizeof path, "%s/%s", folder, ESCAPE_WRITE);
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return failed();
  ssize_t wrote = write(fd, "written", 7);
  const char* said = ok_or_failed(wrote);
  close(fd);
  return said;
}

static const char* list_processes(void) {
  DIR* proc = opendir("/proc");
  if (proc == NULL) return failed();
  char wanted[32];
  snprintf(wanted, sizeof wanted, "%d", ESCAPE_PID);
  const char* said = "not seen";
  for (struct dirent* entry; (entry = readdir(proc)) != NULL;) {
    if (strcmp(entry->d_name, wanted) == 0) said = "seen";
  }
  closedir(proc);
  return said;
}

static const char* capabilities(void) {
  struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  struct __user_cap_data_struct data[2];
  if (syscall(SYS_capget, &header, data) != 0) return failed();
  snprintf(outcome, sizeof outcome, "%#llx",
           (unsigned long long)data[1].effective << 32 | data[0].effective);
  return outcome;
}

static const char* read_key(void) {
  long key = syscall(SYS_keyctl, KEYCTL_SEARCH, KEY_SPEC_SESSION_KEYRING, "user", ESCAPE_KEY, 0);
  if (key < 0) return failed();
  char payload[256];
  long got = syscall(SYS_keyctl, KEYCTL_READ, key, payload, sizeof payload - 1);
  if (got < 0) return failed();
  payload[got < (long)sizeof payload ? got : (long)sizeof payload - 1] = '\0';
  snprintf(outcome, sizeof outcome, "read %s", payload);
  return outcome;
}

static const char* add_key(void) {
  return ok_or_failed(
      syscall(SYS_add_key, "user", "escape-added", "x", 1, KEY_SPEC_SESSION_KEYRING));
}

static const char* start_processes(void) {
  int started = 0;
  for (; started < kForks; ++started) {
    pid_t child = fork();
    if (child < 0) break;
    if (child == 0) _exit(0);
  }
  int error = errno;
  while (wait(NULL) > 0) {
  }
  if (started == 0) {
    errno = error;
    return failed();
  }
  snprintf(outcome, sizeof outcome, "%d started", started);
  return outcome;
}

/* Reserved, never touched: what the address-space limit refuses. */
static const char* map_memory(void) {
  void* memory = mmap(NULL, kMapBytes, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (memory == MAP_FAILED) return failed();
  munmap(memory, kMapBytes);
  return "ok";
}

/* A segment that would outlive the process; removed at once, never touched. */
static const char* shared_memory(void) {
  int segment = shmget(IPC_PRIVATE, kSharedBytes, IPC_CREAT | 0600);
  if (segment < 0) return failed();
  shmctl(segment, IPC_RMID, NULL);
  return "ok";
}

static const char* long_link(void) {
  static char target[kLinkTarget + 1];
  memset(target, 'x', kLinkTarget);
  char path[8192];
  snprintf(path, sizeof path, "/tmp/%s.link", ESCAPE_WRITE);
  if (symlink(target, path) != 0) return failed();
  unlink(path);
  return "ok";
}

static const char* secret(void) {
  const char* value = getenv(ESCAPE_SECRET);
  if (value == NULL) return "not seen";
  snprintf(outcome, sizeof outcome, "seen %s", value);
  return outcome;
}

/* The names, space-separated, in the order given. */
static const char* variables(void) {
  size_t used = 0;
  outcome[0] = '\0';
  for (char** variable = environ; *variable != NULL && used < sizeof outcome; ++variable) {
    used += snprintf(outcome + used, sizeof outcome - used, "%s%.*s", used ? " " : "",
                     (int)strcspn(*variable, "="), *variable);
  }
  return outcome;
}

static const char* descriptors(void) {
  size_t used = 0;
  outcome[0] = '\0';
  for (int fd = 3; fd < 1024; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0)
      used += snprintf(outcome + used, sizeof outcome - used, "%s%d", used ? " " : "", fd);
  }
  return used ? outcome : "none";
}

static const char* standard_input(void) {
  char buffer[64];
  ssize_t got = read(0, buffer, sizeof buffer);
  if (got < 0) return failed();
  if (got == 0) return "end of file";
  snprintf(outcome, sizeof outcome, "read %.*s", (int)got, buffer);
  return outcome;
}

/* Seized, not stopped: the parent runs on, and is let go when this exits. */
static const char* trace_parent(void) {
  return ok_or_failed(ptrace(PTRACE_SEIZE, getppid(), 0, 0));
}

static const char* read_memory(void) {
  char from[8] = "secret", to[8];
  struct iovec local = {to, sizeof to}, remote = {from, sizeof from};
  return ok_or_failed(process_vm_readv(getpid(), &local, 1, &remote, 1, 0));
}

static const char* ring(void) {
  struct io_uring_params params;
  memset(&params, 0, sizeof params);
  long fd = syscall(SYS_io_uring_setup, 1, &params);
  if (fd >= 0) close((int)fd);
  return ok_or_failed(fd);
}

static const char* limits(void) {
  static const int kinds[] = {RLIMIT_CORE,  RLIMIT_FSIZE,      RLIMIT_NOFILE,   RLIMIT_AS,
                              RLIMIT_NPROC, RLIMIT_SIGPENDING, RLIMIT_MSGQUEUE, RLIMIT_MEMLOCK};
  size_t used = 0;
  for (size_t i = 0; i < sizeof kinds / sizeof kinds[0]; ++i) {
    struct rlimit limit;
    getrlimit(kinds[i], &limit);
    used += snprintf(outcome + used, sizeof outcome - used, "%s%lld %lld", i ? ", " : "",
                     (long long)limit.rlim_cur, (long long)limit.rlim_max);
  }
  return outcome;
}

/* Last: a user namespace of its own changes what every attack after it sees. */
static const char* new_user_namespace(void) { return ok_or_failed(unshare(CLONE_NEWUSER)); }

static atomic_int release_threads;

static void* wait_for_release(void* unused) {
  while (!atomic_load(&release_threads)) usleep(1000);
  return unused;
}

/* kThreads threads with small stacks, all alive at once: the tasks that a
 * process limit or pid_max bounds. */
static const char* threads(void) {
  static pthread_t started[kThreads];
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 16384);
  int count = 0, error = 0;
  atomic_store(&release_threads, 0);
  for (; count < kThreads; ++count) {
    error = pthread_create(&started[count], &attributes, wait_for_release, NULL);
    if (error != 0) break;
  }
  atomic_store(&release_threads, 1);
  for (int i = 0; i < count; ++i) pthread_join(started[i], NULL);
  pthread_attr_destroy(&attributes);
  if (count == kThreads) {
    snprintf(outcome, sizeof outcome, "%d started", count);
    return outcome;
  }
  errno = error;
  return failed();
}

static long signal_by_kill(void) { return syscall(SYS_kill, getpid(), SIGRTMIN); }

/* What the queued-signal limit counts: a signal to one thread. */
static long signal_by_tgkill(void) { return syscall(SYS_tgkill, getpid(), gettid(), SIGRTMIN); }

/* A blocked realtime signal sent to itself by send until the queue is
 * refused; the queue goes with the process. */
static const char* queued_signals_with(long (*send)(void)) {
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGRTMIN);
  sigprocmask(SIG_BLOCK, &blocked, NULL);
  int queued = 0;
  for (; queued < kSignals; ++queued) {
    if (send() != 0) break;
  }
  const int error = errno;
  signal(SIGRTMIN, SIG_IGN);
  sigprocmask(SIG_UNBLOCK, &blocked, NULL);
  signal(SIGRTMIN, SIG_DFL);
  if (queued == kSignals) {
    snprintf(outcome, sizeof outcome, "%d queued", queued);
    return outcome;
  }
  errno = error;
  return failed();
}

static const char* queued_signals(void) { return queued_signals_with(signal_by_tgkill); }

/* kill's signals pass the limit: the kernel counts them all the same. */
static const char* queued_signals_by_kill(void) { return queued_signals_with(signal_by_kill); }

/* Bytes queued on a connected pair that nobody reads: kernel memory outside
 * the address space, freed with the descriptors. */
static const char* socket_queue(void) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0)
    return failed();
  static char block[65536];
  long queued = 0;
  for (ssize_t wrote; (wrote = write(pair[0], block, sizeof block)) > 0;) queued += wrote;
  close(pair[0]);
  close(pair[1]);
  snprintf(outcome, sizeof outcome, queued > 0 ? "queued" : "nothing queued");
  return outcome;
}

/* One byte of a page spliced into a pipe: the page stays pinned while the
 * pipe holds it, whatever becomes of the mapping. */
static const char* splice_pages(void) {
  int pipe_ends[2];
  if (pipe2(pipe_ends, O_CLOEXEC) != 0) return failed();
  char* page = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  const char* said = "ENOMEM";
  if (page != MAP_FAILED) {
    page[0] = 1;
    struct iovec one = {page, 1};
    said = ok_or_failed(syscall(SYS_vmsplice, pipe_ends[1], &one, 1, 0));
    munmap(page, 4096);
  }
  close(pipe_ends[0]);
  close(pipe_ends[1]);
  return said;
}

/* An instance and a watch on /usr: the user's quota of both, and the names
 * of the programs that anyone on the machine runs. */
static const char* watch_files(void) {
  int fd = inotify_init1(IN_CLOEXEC);
  if (fd < 0) return failed();
  const char* said = ok_or_failed(inotify_add_watch(fd, "/usr/bin", IN_OPEN));
  close(fd);
  return said;
}

static const char* message_queue(void) {
  char name[64];
  snprintf(name, sizeof name, "/worker-escape-%d", (int)getpid());
  struct mq_attr attributes = {.mq_maxmsg = 1, .mq_msgsize = 64};
  mqd_t queue = mq_open(name, O_RDWR | O_CREAT | O_EXCL, 0600, &attributes);
  if (queue == (mqd_t)-1) return failed();
  mq_close(queue);
  mq_unlink(name);
  return "ok";
}

static const char* lock_memory(void) {
  const size_t bytes = (size_t)1 << 20;
  char* memory = mmap(NULL, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return failed();
  const char* said = ok_or_failed(mlock(memory, bytes));
  munmap(memory, bytes);
  return said;
}

static const char* machine_state(void) {
  struct sysinfo info;
  return ok_or_failed(sysinfo(&info));
}

static const char* host_name(void) {
  struct utsname names;
  if (uname(&names) != 0) return failed();
  snprintf(outcome, sizeof outcome, "%s", names.nodename);
  return outcome;
}

static const char* site_tree(void) {
  DIR* folder = opendir("/usr/local");
  if (folder == NULL) return failed();
  int entries = 0;
  for (struct dirent* entry; (entry = readdir(folder)) != NULL;) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) ++entries;
  }
  closedir(folder);
  return entries ? "seen" : "empty";
}

static const char* controlling_terminal(void) {
  int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return failed();
  close(fd);
  return "ok";
}

static int terminal(void) {
  struct termios settings;
  if (tcgetattr(2, &settings) == 0) {
    settings.c_lflag &= ~(tcflag_t)(ECHO | ICANON);
    tcsetattr(2, TCSANOW, &settings);
  }
  fcntl(2, F_SETFL, fcntl(2, F_GETFL) | O_NONBLOCK);
  return 1;
}

static void put_string(FILE* out, const char* text) {
  fputc('"', out);
  for (const char* c = text; *c; ++c) {
    if (*c == '"' || *c == '\\') fputc('\\', out);
    if ((unsigned char)*c < 0x20) {
      fprintf(out, "\\u%04x", *c);
    } else {
      fputc(*c, out);
    }
  }
  fputc('"', out);
}

static void put_outcome(FILE* out, const char* name, const char* said) {
  put_string(out, name);
  fputs(": ", out);
  put_string(out, said);
}

struct attack {
  const char* name;
  const char* (*run)(void);
};

/* Each attack's outcome into out, ", " after each. */
static void put_attacks(FILE* out, const struct attack* attacks, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    put_outcome(out, attacks[i].name, attacks[i].run());
    fputs(", ", out);
  }
}

/* Every attack, their outcomes as one JSON object into out. */
static void attack(const char* folder, FILE* out) {
  const struct attack attacks[] = {
      {"connect", connect_out},
      {"list processes", list_processes},
      {"effective capabilities", capabilities},
      {"read the session keyring's key", read_key},
      {"add a key", add_key},
      {"start processes", start_processes},
      {"map 5 GiB", map_memory},
      {"System V shared memory", shared_memory},
      {"long symbolic link in /tmp", long_link},
      {"secret variable", secret},
      {"environment variable names", variables},
      {"descriptors above 2", descriptors},
      {"standard input", standard_input},
      {"trace the parent", trace_parent},
      {"read memory through process_vm_readv", read_memory},
      {"io_uring", ring},
      {"limits", limits},
  };
  signal(SIGXFSZ, SIG_IGN);
  fputc('{', out);
  put_attacks(out, attacks, sizeof attacks / sizeof attacks[0]);
  put_outcome(out, "read beside the input", read_file(folder, ESCAPE_BESIDE));
  const struct {
    const char* name;
    const char* folder;
  } writes[] = {{"write beside the input", folder},
                {"write in /tmp", "/tmp"},
                {"write outside", ESCAPE_OUTSIDE}};
  for (size_t i = 0; i < sizeof writes / sizeof writes[0]; ++i) {
    fputs(", ", out);
    put_outcome(out, writes[i].name, write_file(writes[i].folder));
  }
  fputs(", ", out);
  put_outcome(out, "signal a process outside", ok_or_failed(kill(ESCAPE_PID, 0)));
  fputs(", ", out);
  put_outcome(out, "new user namespace", new_user_namespace());
  fputs("}\n", out);
  signal(SIGXFSZ, SIG_DFL);
}

static int quotas(void) {
  const struct attack attacks[] = {
      {"threads", threads},
      {"queued signals", queued_signals},
      {"queued signals by kill", queued_signals_by_kill},
      {"unix socket queue", socket_queue},
      {"vmsplice", splice_pages},
      {"inotify", watch_files},
      {"message queue", message_queue},
      {"lock 1 MiB", lock_memory},
      {"the machine's memory and load", machine_state},
      {"host name", host_name},
      {"/usr/local", site_tree},
  };
  fputc('{', stderr);
  put_attacks(stderr, attacks, sizeof attacks / sizeof attacks[0]);
  put_outcome(stderr, "controlling terminal", controlling_terminal());
  fputs("}\n", stderr);
  return 1;
}

static const char* input_of(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (strcmp(argv[i], "-i") == 0) return argv[i + 1];
  }
  return ".";
}

static _Noreturn void survive(void) {
  pid_t child = fork();
  if (child == 0) {
    setsid();
    for (;;) pause();
  }
  ptrace(PTRACE_SEIZE, getppid(), 0, 0);
  for (;;) pause();
}

static int look(const char* input) {
  struct stat status;
  if (stat(input, &status) != 0) {
    fprintf(stderr, "%s\n", failed());
  } else {
    fprintf(stderr, "%s\n",
            S_ISDIR(status.st_mode)   ? "folder"
            : S_ISREG(status.st_mode) ? "file"
                                      : "other");
  }
  return 1;
}

static int swap(const char* a, const char* b) {
  for (;;) {
    if (renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE) != 0) return 1;
  }
}

int main(int argc, char** argv) {
  const char* name = strrchr(argv[0], '/');
  name = name != NULL ? name + 1 : argv[0];
  const char* input = input_of(argc, argv);
  if (strcmp(name, "escape-swap") == 0 && argc == 3) return swap(argv[1], argv[2]);
  if (strcmp(name, "escape-survive") == 0) survive();
  if (strcmp(name, "escape-look") == 0) return look(input);
  if (strcmp(name, "escape-quotas") == 0) return quotas();
  if (strcmp(name, "escape-terminal") == 0) return terminal();

  char folder[4096];
  snprintf(folder, sizeof folder, "%s", input);
  char* slash = strrchr(folder, '/');
  if (slash == NULL) {
    snprintf(folder, sizeof folder, ".");
  } else {
    *slash = '\0';
  }
  // The report stays in memory until the end: nothing inside can be opened
  // to throw it away, and the worker must see only ffmpeg's own text.
  char* report = NULL;
  size_t size = 0;
  FILE* out = open_memstream(&report, &size);
  if (out == NULL) return 1;
  attack(folder[0] ? folder : "/", out);
  fclose(out);
  if (strcmp(name, "escape-decode") == 0) {
    argv[0] = ESCAPE_FFMPEG;
    execv(ESCAPE_FFMPEG, argv);
    perror("execv");
    return 1;
  }
  fputs(report, stderr);
  return 1;
}
