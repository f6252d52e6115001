/*
 * Starts a program with its standard output and error on two pipes and owns it until it is reaped.
 * start settles the program path, creates the pipes, records the child's set-up, spawns, and hands
 * back the process with the read ends. From then on pid_ is the state that counts: positive while
 * a child is still to be waited for, -1 once there is nothing left to reap. kill sends the signal
 * but leaves pid_ alone, so wait or the destructor must still collect the child.
 */
#include "audio/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "audio/pipe.h"

namespace {

// Pairs init with destroy on each way out of start; not copyable, since two copies would destroy
// the same actions twice.
class SpawnFileActions {
 public:
  SpawnFileActions() { posix_spawn_file_actions_init(&actions_); }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
  ~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { posix_spawnattr_init(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

// The child changes directory before the program is located, so a relative
// path with a slash would be looked up from the wrong place: anchor it here.
Result<std::string> program_path(const ChildCommand& command) {
  const std::string& program = command.program;
  // A bare name such as ffmpeg is left for posix_spawnp to find through PATH; tools/ffmpeg under
  // /srv becomes /srv/tools/ffmpeg.
  const bool relative_with_slash =
      program.find('/') != std::string::npos && !program.starts_with('/');
  if (!relative_with_slash || command.working_directory.empty()) return program;
  std::error_code error;
  const std::filesystem::path here = std::filesystem::current_path(error);
  if (error) return fail(RunError::system(error.value()));
  return (here / program).string();
}

// The child carries out the actions in the order they are added, so both dup2 steps must come
// before closefrom, which closes the original pipe ends. These calls return an error number
// instead of setting errno; the first nonzero rc skips the later steps and goes to the caller.
Status describe_child(const ChildCommand& command, const Pipe& output, const Pipe& errors,
                      SpawnFileActions& actions, SpawnAttributes& attributes) {
  posix_spawn_file_actions_t* a = actions.get();
  int rc = 0;
  if (!command.working_directory.empty()) {
    rc = posix_spawn_file_actions_addchdir_np(a, command.working_directory.c_str());
  }
  if (rc == 0) rc = posix_spawn_file_actions_addopen(a, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(a, output.write_end.get(), STDOUT_FILENO);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(a, errors.write_end.get(), STDERR_FILENO);
  // Our own descriptors are close-on-exec; this also keeps out any that other
  // code of the process opened without the flag.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(a, STDERR_FILENO + 1);

  // An ignored signal stays ignored across exec, so SIGPIPE is put back to its default: the child
  // then dies on writing to a pipe nobody reads. The set takes effect only with the SETSIGDEF
  // flag.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(attributes.get(), &defaults);
  if (rc == 0) rc = posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGDEF);
  if (rc != 0) return fail(RunError::system(rc));
  return {};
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
  Result<std::string> program = program_path(command);
  if (!program) return fail(std::move(program.error()));
  Result<Pipe> output = Pipe::create();
  if (!output) return fail(std::move(output.error()));
  Result<Pipe> errors = Pipe::create();
  if (!errors) return fail(std::move(errors.error()));

  SpawnFileActions actions;
  SpawnAttributes attributes;
  if (Status described = describe_child(command, *output, *errors, actions, attributes);
      !described) {
    return fail(std::move(described.error()));
  }

  // The pointers borrow the strings in command.arguments, and the list must end in a null pointer.
  std::vector<char*> argv;
  argv.reserve(command.arguments.size() + 1);
  for (const std::string& argument : command.arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc =
      posix_spawnp(&pid, program->c_str(), actions.get(), attributes.get(), argv.data(), environ);
  if (rc != 0) return fail(RunError::system(rc));

  // Only the child may hold the write ends, or the reads never see the end.
  output->write_end.reset();
  errors->write_end.reset();
  // The child is not reaped yet, so its pid cannot name another process here.
  UniqueFd process_fd(open_process_fd(pid));
  return StartedChild{ChildProcess(pid, std::move(process_fd)), std::move(output->read_end),
                      std::move(errors->read_end)};
}

ChildProcess::ChildProcess(pid_t pid, UniqueFd process_fd)
    : pid_(pid), process_fd_(std::move(process_fd)) {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), process_fd_(std::move(other.process_fd_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child held so far must go first, or overwriting pid_ would leave it running with nobody
    // to reap it.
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

Result<ChildExit> ChildProcess::wait() {
  // Taken out before waiting, so a second wait fails with ECHILD and the destructor leaves the pid
  // alone.
  const pid_t pid = std::exchange(pid_, -1);
  if (pid <= 0) return fail(RunError::system(ECHILD));
  int status = 0;
  // Not retried: nothing here installs a signal handler that could interrupt it.
  const pid_t waited = ::waitpid(pid, &status, 0);
  // Saved now because closing the descriptor may change errno.
  const int wait_error = errno;
  process_fd_.reset();
  if (waited != pid) return fail(RunError::system(wait_error));
  return ChildExit::from_wait_status(status);
}

void ChildProcess::kill_and_reap() noexcept {
  if (pid_ <= 0) return;
  // SIGKILL cannot be caught or ignored, so the loop below waits for a child already on its way
  // out.
  kill();
  int status;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  process_fd_.reset();
}
