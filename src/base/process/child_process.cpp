#include "process/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

namespace {

// The child changes directory before the program is located, so a relative
// path with a slash would be looked up from the wrong place: anchor it here.
Result<std::string> program_path(const ChildCommand& command) {
  const std::string& program = command.program;
  const bool relative_with_slash =
      program.find('/') != std::string::npos && !program.starts_with('/');
  if (!relative_with_slash || command.working_directory.empty()) return program;
  std::error_code error;
  const std::filesystem::path here = std::filesystem::current_path(error);
  if (error) return fail(RunError::system(error.value()));
  return (here / program).string();
}

// The paths to hand to execve in turn, as posix_spawnp would try them: the
// program itself when it holds a slash, else each PATH entry joined with it
// (an empty entry is the working directory; no PATH is the C library's
// default). Built before the fork, where allocating is still allowed.
Result<std::vector<std::string>> exec_candidates(const ChildCommand& command) {
  Result<std::string> program = program_path(command);
  if (!program) return fail(std::move(program.error()));
  if (program->empty() || program->find('/') != std::string::npos) {
    return std::vector<std::string>{std::move(*program)};
  }
  const char* path_variable = std::getenv("PATH");
  std::string_view path = path_variable != nullptr ? path_variable : "/bin:/usr/bin";
  std::vector<std::string> candidates;
  for (;;) {
    const size_t colon = path.find(':');
    const std::string_view entry = path.substr(0, colon);
    candidates.push_back(entry.empty() ? *program : std::string(entry) + "/" + *program);
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return candidates;
}

// Errors after which the next PATH entry is tried, as the C library does.
bool try_next_entry(int error) {
  return error == ENOENT || error == ENOTDIR || error == ESTALE || error == ENODEV ||
         error == ETIMEDOUT || error == EACCES;
}

// Puts fd on target, keeping it across exec also when it is target already.
bool move_descriptor(int fd, int target) {
  if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
  return ::dup2(fd, target) == target;
}

struct ChildSetup {
  const std::vector<std::string>* candidates;
  char* const* argv;
  const char* working_directory;  // null: the parent's
  pid_t parent;
  int output;  // write ends of the pipes
  int errors;
  int report;  // close-on-exec; gets errno when the program cannot start
};

// The next three run in the forked child of a process that may have other
// threads, so they make only async-signal-safe calls: no allocation, no lock.

// The child's side of the setup; 0 or the errno of the step that failed.
int set_up_child(const ChildSetup& setup) {
  // The worker may be ended by a signal it does not handle; its child then
  // goes with it instead of decoding on for nobody. The kernel sends this when
  // the thread that forked ends, which for the program is its main thread.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return errno;
  // The parent may have gone before the request above was in place.
  if (::getppid() != setup.parent) ::_exit(127);
  // A group of its own, so that what it starts in turn (the real ffmpeg under
  // a wrapper script that does not exec) can be killed with it. Refused only
  // to a session leader, which a child just forked never is; were it refused,
  // the child would run in the worker's group as it always did, and killing
  // the group named by its id would reach nothing: no group can bear the id
  // of a process that has just been made.
  (void)::setpgid(0, 0);
  if (setup.working_directory != nullptr && ::chdir(setup.working_directory) != 0) return errno;
  // Descriptors 0 to 2 are open in the parent, so the pipe ends lie above them.
  const int null_input = ::open("/dev/null", O_RDONLY);
  if (null_input < 0 || !move_descriptor(null_input, STDIN_FILENO) ||
      !move_descriptor(setup.output, STDOUT_FILENO) ||
      !move_descriptor(setup.errors, STDERR_FILENO)) {
    return errno;
  }
  if (null_input != STDIN_FILENO) ::close(null_input);
  struct sigaction default_action = {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  if (::sigaction(SIGPIPE, &default_action, nullptr) != 0) return errno;
  // Our own descriptors are close-on-exec; this also keeps out any that other
  // code of the process opened without the flag. Where the kernel lacks
  // close_range, the flag alone has to do.
  if (setup.report > STDERR_FILENO + 1) {
    ::close_range(STDERR_FILENO + 1, static_cast<unsigned>(setup.report - 1), 0);
  }
  ::close_range(static_cast<unsigned>(setup.report + 1), ~0U, 0);
  return 0;
}

// Returns only when no candidate could be started, with the error to report:
// a refusal (EACCES) seen on the way wins over a later "not found".
int exec_program(const ChildSetup& setup) {
  bool refused = false;
  int error = ENOENT;
  for (const std::string& candidate : *setup.candidates) {
    ::execve(candidate.c_str(), setup.argv, environ);
    error = errno;
    if (!try_next_entry(error)) return error;
    refused = refused || error == EACCES;
  }
  return refused ? EACCES : error;
}

[[noreturn]] void become_program(const ChildSetup& setup) {
  int error = set_up_child(setup);
  if (error == 0) error = exec_program(setup);
  (void)retry_interrupted([&] { return ::write(setup.report, &error, sizeof error); });
  ::_exit(127);
}

// The child's report of why it could not start: none once exec has closed
// the report pipe.
Result<int> read_start_error(int report) {
  int error = 0;
  const ssize_t n = retry_interrupted([&] { return ::read(report, &error, sizeof error); });
  if (n < 0) return fail(RunError::system(errno));
  return n == static_cast<ssize_t>(sizeof error) ? error : 0;
}

// Direct system calls: this C library's <sys/pidfd.h> lacks C linkage for C++.
int open_process_fd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int send_signal(int process_fd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, process_fd, signal, nullptr, 0));
}

}  // namespace

ChildExit ChildExit::from_wait_status(int status) {
  if (WIFSIGNALED(status)) return ChildExit{Kind::kSignalled, WTERMSIG(status)};
  return ChildExit{Kind::kExited, WEXITSTATUS(status)};
}

Result<StartedChild> ChildProcess::start(const ChildCommand& command) {
  Result<std::vector<std::string>> candidates = exec_candidates(command);
  if (!candidates) return fail(std::move(candidates.error()));
  Result<Pipe> output = Pipe::create();
  if (!output) return fail(std::move(output.error()));
  Result<Pipe> errors = Pipe::create();
  if (!errors) return fail(std::move(errors.error()));
  Result<Pipe> report = Pipe::create();
  if (!report) return fail(std::move(report.error()));

  std::vector<char*> argv;
  argv.reserve(command.arguments.size() + 1);
  for (const std::string& argument : command.arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  const ChildSetup setup{
      &*candidates,
      argv.data(),
      command.working_directory.empty() ? nullptr : command.working_directory.c_str(),
      ::getpid(),
      output->write_end.get(),
      errors->write_end.get(),
      report->write_end.get()};

  // fork rather than posix_spawn: only a forked child can ask to die with
  // its parent before the program starts.
  const pid_t pid = ::fork();
  if (pid < 0) return fail(RunError::system(errno));
  if (pid == 0) become_program(setup);

  // Only the child may hold the write ends, or the reads never see the end.
  output->write_end.reset();
  errors->write_end.reset();
  report->write_end.reset();
  // The child is not reaped yet, so its pid cannot name another process here.
  ChildProcess child(pid, UniqueFd(open_process_fd(pid)));
  Result<int> start_error = read_start_error(report->read_end.get());
  if (!start_error) return fail(std::move(start_error.error()));
  if (*start_error != 0) {
    // It has exited already; waiting only reaps it.
    (void)child.wait();
    return fail(RunError::system(*start_error));
  }
  return StartedChild{std::move(child), std::move(output->read_end), std::move(errors->read_end)};
}

ChildProcess::ChildProcess(pid_t pid, UniqueFd process_fd)
    : pid_(pid), process_fd_(std::move(process_fd)) {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), process_fd_(std::move(other.process_fd_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    kill_and_reap();
    pid_ = std::exchange(other.pid_, -1);
    process_fd_ = std::move(other.process_fd_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { kill_and_reap(); }

void ChildProcess::kill() noexcept {
  if (pid_ <= 0) return;
  if (process_fd_) {
    send_signal(process_fd_.get(), SIGKILL);
  } else {
    ::kill(pid_, SIGKILL);
  }
}

Result<ChildExit> ChildProcess::wait() { return end_and_reap(); }

void ChildProcess::kill_and_reap() noexcept {
  if (pid_ <= 0) return;
  kill();
  (void)end_and_reap();
}

Result<ChildExit> ChildProcess::end_and_reap() {
  const pid_t pid = std::exchange(pid_, -1);
  const UniqueFd process_fd = std::move(process_fd_);
  if (pid <= 0) return fail(RunError::system(ECHILD));
  // Exited but left unreaped, so that its id, which is also its group's,
  // cannot pass to another process before the group is killed.
  siginfo_t info = {};
  if (retry_interrupted(
          [&] { return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT); }) != 0) {
    return fail(RunError::system(errno));
  }
  // Whatever the child started and left behind goes with it, on every path:
  // after a failure it may still hold standard error and keep the collector
  // waiting; after success it can add nothing to a stream that has ended.
  // For a plain ffmpeg the group holds only the exited child.
  ::kill(-pid, SIGKILL);
  int status = 0;
  if (retry_interrupted([&] { return ::waitpid(pid, &status, 0); }) != pid) {
    return fail(RunError::system(errno));
  }
  return ChildExit::from_wait_status(status);
}
