// A child process started from an argument vector without a shell, with its
// standard input on the null device and its standard output and error on
// pipes, as the leader of a process group of its own. The owner always reaps
// the child, and ends what is left of its group first: a child not waited for
// is killed, then reaped, when its owner goes. One thread at a time owns a
// ChildProcess.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "process/descriptors.h"
#include "run_error.h"

struct ChildCommand {
  // Looked up through PATH when it holds no slash. A relative path with a
  // slash names a program from the caller's working directory, even when the
  // child is to run elsewhere.
  std::string program;
  std::vector<std::string> arguments;  // the whole vector, its first element included
  std::string working_directory;       // empty: the caller's own
};

// How a child ended: exited with a status, or killed by a signal.
struct ChildExit {
  enum class Kind { kExited, kSignalled };
  Kind kind = Kind::kExited;
  int value = 0;  // the exit status or the signal number

  // Also for the callers that reap a process of their own (the tests reap
  // what a child left behind).
  static ChildExit from_wait_status(int status);
  bool succeeded() const { return kind == Kind::kExited && value == 0; }
  bool operator==(const ChildExit&) const = default;
};

struct StartedChild;

class ChildProcess {
 public:
  // Starts the command with the caller's environment and the broken-pipe
  // signal at its default action. Only 0, 1 and 2 are open in the child, and
  // the caller must have 0 to 2 open. The child is killed when the calling
  // thread ends, so it never outlives a process ended by a signal; call from
  // a thread that lives as long as the child is wanted. Being in a group of
  // its own, it does not get the terminal's signals with the caller. The
  // error is the system error that kept the child from starting.
  [[nodiscard]] static Result<StartedChild> start(const ChildCommand& command);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // SIGKILL, through the process descriptor when the kernel gave one, else by
  // process id. A failure is ignored: the child may have ended already.
  void kill() noexcept;

  // Waits for the child to end, kills the processes it left in its group (a
  // wrapper's own children), and reaps it. Afterwards the child is no longer
  // owned, also when waiting failed, so it is never waited for twice; a
  // failed wait leaves the group alone.
  [[nodiscard]] Result<ChildExit> wait();

 private:
  ChildProcess(pid_t pid, UniqueFd process_fd);
  void kill_and_reap() noexcept;
  Result<ChildExit> end_and_reap();

  pid_t pid_ = -1;
  UniqueFd process_fd_;  // the pidfd; none on kernels without one
};

struct StartedChild {
  ChildProcess process;
  UniqueFd output;  // read end of the child's standard output
  UniqueFd errors;  // read end of the child's standard error
};
