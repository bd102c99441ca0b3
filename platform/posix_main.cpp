// SPDX-License-Identifier: MIT
// Process entry on POSIX hosts: the arguments after the program's name.
#include <signal.h>

#include "run/run.h"

int main(int argc, char** argv) {
  // A file size limit or a closed output is a failed write, reported as
  // such, not a death by signal with nothing said.
  signal(SIGXFSZ, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  run_update(argc - 1, argv + 1);
}
