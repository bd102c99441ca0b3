// SPDX-License-Identifier: MIT
// The turn: runs on files of one directory take turns by a lock on the
// directory itself, held from before the workfile is made to the process
// end; and the new parameter file's write lease, which keeps every other
// process's open of it waiting while it is partial.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/file.h>

#include "platform/posix/host.h"

namespace host::posix {

// Another process's open of the leased file, root's too, waits until the
// run lets go, or until the kernel's lease-break time (45 s by default)
// has passed; one that does not wait (O_NONBLOCK) fails at once. The
// break is told by SIGIO, which the process ignores: the run lets go in
// its own time. Where no lease is had (someone holds the file open, a
// file system or a caller that is refused one), the run goes on without.
void take_write_lease(int file) {
  [[maybe_unused]] int refused = fcntl(file, F_SETLEASE, F_WRLCK);
}

// A lease that cannot be let go of ends with the file's close.
void let_go_of_lease(int file) {
  [[maybe_unused]] int refused = fcntl(file, F_SETLEASE, F_UNLCK);
}

lock_result take_lock(int file) {
  for (;;) {
    if (flock(file, LOCK_EX | LOCK_NB) == 0) return lock_result::locked;
    if (errno == EWOULDBLOCK) return lock_result::busy;
    if (errno != EINTR) return lock_result::no_locks;
  }
}

namespace {

// Anyone who may read a directory may lock it: a run waits this long for
// another, lest such a lock hang every run there.
constexpr long lock_wait_ms = 30000;
constexpr long lock_poll_ms = 25;
constexpr long long nanoseconds_per_ms = 1000000;

lock_result wait_for_lock(int file) {
  for (long waited = 0;; waited += lock_poll_ms) {
    lock_result got = take_lock(file);
    if (got != lock_result::busy) return got;
    if (waited >= lock_wait_ms) return got;
    pause_for(lock_poll_ms * nanoseconds_per_ms);
  }
}

// The directory a path names its file in.
bool directory_of(const char* path, char (&directory)[PATH_MAX]) {
  const char* slash = strrchr(path, '/');
  size_t length = slash == nullptr ? 0 : slash == path ? 1 : slash - path;
  if (length >= sizeof directory) return false;
  if (length == 0) {
    directory[length++] = '.';
  } else {
    memcpy(directory, path, length);
  }
  directory[length] = 0;
  return true;
}

}  // namespace

}  // namespace host::posix

namespace host {

using namespace posix;

int hold_parameter_directory(const char* path) {
  char name[PATH_MAX];
  if (!directory_of(path, name)) return no_file;
  // Reading is all a lock needs: a directory one may search but not list
  // cannot be held, and the parameter file is then not opened.
  int directory = openat(AT_FDCWD, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return no_file;
  if (wait_for_lock(directory) == lock_result::busy) {
    close_unwritten(directory);
    return directory_busy;
  }
  return directory;  // held, and locked where locks are kept, to the end
}

}  // namespace host
