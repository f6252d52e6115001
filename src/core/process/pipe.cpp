/*
 * Sets close-on-exec as the pipe is made, so no concurrent fork and exec inherits an end.
 */
#include "process/pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

Result<Pipe> Pipe::create() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail(RunError::system(errno));
  return Pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
}
