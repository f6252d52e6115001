// A descriptor that one thread makes readable to wake another that waits on
// it with poll, beside other descriptors (an eventfd). Any thread may signal
// or drain it.
#pragma once

#include "process/unique_fd.h"
#include "run_error.h"

// Non-blocking and close-on-exec; the system error when none can be made.
[[nodiscard]] Result<UniqueFd> create_event_fd();

// Makes fd readable until it is drained.
void signal_event(int fd) noexcept;

// Makes fd not readable again, whatever was signalled before.
void drain_event(int fd) noexcept;
