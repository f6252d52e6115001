// Preparation of the process before the run. Called once by main, on the main
// thread, before any other thread exists.
#pragma once

// Reopens descriptors 0, 1 and 2 on "/dev/null" where they are closed, so
// that later descriptors never take their numbers, and ignores the broken-pipe
// signal, so that a reader that goes away shows up as a write error.
void prepare_process();
