// Preparation of the process before the run. Called once by main, on the main
// thread, before any other thread exists.
#pragma once

// Reopens descriptors 0, 1 and 2 on "/dev/null" where they are closed, so
// that later descriptors never take their numbers, and ignores the broken-pipe
// signal, so that a reader that goes away shows up as a write error. Keeps
// freed memory for reuse, so that each group of windows reuses the pages of
// the one before instead of faulting in new ones.
void prepare_process();
