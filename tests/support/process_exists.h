// Whether a process of this id is still there.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cerrno>

// A zombie still exists, so false means the process has also been reaped.
inline bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }
