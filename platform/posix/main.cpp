// SPDX-License-Identifier: MIT
// Process entry on POSIX hosts: the arguments after the program's name.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "run/run.h"

int main(int argc, char** argv) {
  // A standard stream that is closed would be the number the next file
  // opened gets: the failure text would go into the workfile. Each is
  // held open on /dev/null instead.
  for (int stream = STDIN_FILENO; stream <= STDERR_FILENO; ++stream) {
    if (fcntl(stream, F_GETFD) == -1 &&
        open("/dev/null", O_RDWR | O_NOCTTY) != stream) {
      return 1;
    }
  }
  // A file size limit or a closed output is a failed write, reported as
  // such, not a death by signal with nothing said.
  signal(SIGXFSZ, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  // The break of the new file's write lease is told by SIGIO, which would
  // end the process: the run lets go of the lease in its own time.
  signal(SIGIO, SIG_IGN);
  run_update(argc - 1, argv + 1);
}
