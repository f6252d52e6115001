// The run's one wait point: the loop blocks nowhere else, whether it waits
// for samples, for decoded groups, or for decoded groups only. Main thread.
#pragma once

#include "process/descriptors.h"
#include "run_error.h"

enum class Wake { kGroupsDone, kSamples };

// Blocks until samples_fd is readable or groups_done is signalled, and says
// which, the groups first: lines already decoded go out before more samples
// come in. A samples_fd of -1 waits for groups only. Drains groups_done
// before it returns, so that a group done while the caller writes lines
// signals the next wait instead of being taken by this one.
[[nodiscard]] Result<Wake> wait_for_samples_or_groups(int samples_fd, const EventFd& groups_done);
