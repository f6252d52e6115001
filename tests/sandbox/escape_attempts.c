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
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

enum { kForks = 500, kLinkTarget = 4000 };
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
  static const int kinds[] = {RLIMIT_CORE, RLIMIT_FSIZE, RLIMIT_NOFILE, RLIMIT_AS};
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

/* Every attack, their outcomes as one JSON object into out. */
static void attack(const char* folder, FILE* out) {
  struct {
    const char* name;
    const char* (*run)(void);
  } const attacks[] = {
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
  for (size_t i = 0; i < sizeof attacks / sizeof attacks[0]; ++i) {
    put_outcome(out, attacks[i].name, attacks[i].run());
    fputs(", ", out);
  }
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
