// Runs a built program to its end and keeps what it wrote and how it ended,
// for the tests that look at a process from outside.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "process/descriptors.h"
#include "support/fd_text.h"

extern char** environ;

struct ProgramRun {
  int wait_status = -1;  // as waitpid reports it; -1 when the program never started
  std::string out;
  std::string err;

  // The exit status, or -1 when the program did not exit (a signal, or no start).
  int exit_status() const { return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1; }
};

struct RunSettings {
  std::string dir;     // the working directory; empty for the test's own
  int closed_fd = -1;  // a standard descriptor the program starts without; -1 for none
};

// argv[0] is the program's path. Standard input is /dev/null, standard output
// and error are memory files, so neither can fill up while the other is read.
inline ProgramRun run_program(const std::vector<std::string>& args,
                              const RunSettings& settings = {}) {
  UniqueFd out(::memfd_create("stdout", MFD_CLOEXEC));
  UniqueFd err(::memfd_create("stderr", MFD_CLOEXEC));
  ProgramRun run;
  if (!out || !err) return run;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int closed = settings.closed_fd;
  if (closed != STDIN_FILENO) {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (closed != STDOUT_FILENO) posix_spawn_file_actions_adddup2(&actions, out.get(), STDOUT_FILENO);
  if (closed != STDERR_FILENO) posix_spawn_file_actions_adddup2(&actions, err.get(), STDERR_FILENO);
  if (closed >= 0) posix_spawn_file_actions_addclose(&actions, closed);
  if (!settings.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, settings.dir.c_str());

  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return run;
  while (::waitpid(pid, &run.wait_status, 0) < 0 && errno == EINTR) {
  }
  run.out = text_from_start(out.get());
  run.err = text_from_start(err.get());
  return run;
}
