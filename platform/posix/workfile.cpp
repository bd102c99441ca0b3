// SPDX-License-Identifier: MIT
// The workfile: made exclusively and owner-only in the current directory;
// an empty old one of the caller's that no other run holds is replaced.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform/posix/host.h"

namespace host::posix {

namespace {

// Whether an old workfile, opened as itself, may be replaced: empty,
// ordinary, the caller's own and known by this one name, and neither of
// the files the run works on.
bool is_replaceable_workfile(const struct stat& found,
                             const char* parameter_path,
                             const char* update_path) {
  if (!S_ISREG(found.st_mode)) return false;
  if (found.st_size != 0) return false;
  if (found.st_uid != geteuid()) return false;
  if (found.st_nlink != 1) return false;
  if (names_same_file(found, parameter_path)) return false;
  if (names_same_file(found, update_path)) return false;
  return true;
}

// Removes an old workfile, opened as old, where it may be replaced and no
// other run holds it: its lock is held until the name is gone, so that no
// run that has locked its own new workfile ever loses it this way. Where
// it stays, the exclusive create that follows fails on it: that alone
// tells.
void remove_if_replaceable(int old, const char* path,
                           const char* parameter_path,
                           const char* update_path) {
  struct stat found;
  if (fstat(old, &found) != 0) return;
  if (!is_replaceable_workfile(found, parameter_path, update_path)) return;
  if (take_lock(old) == lock_result::busy) return;
  if (!name_stands_for(AT_FDCWD, path, old)) return;
  remove_leftover(AT_FDCWD, path);
}

void remove_old_workfile(const char* path, const char* parameter_path,
                         const char* update_path) {
  int old = openat(AT_FDCWD, path,
                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (old < 0) return;
  remove_if_replaceable(old, path, parameter_path, update_path);
  close_unwritten(old);
}

// Whether the workfile just made is still the run's own. Locked at once,
// so that no other run takes it for an old one. Where another run holds
// the lock or has the name already, that run is in the middle of
// replacing it, and it is left to that run.
bool is_still_own_workfile(int file, const char* path) {
  if (take_lock(file) == lock_result::busy) return false;
  return name_stands_for(AT_FDCWD, path, file);
}

// A name that did not exist may still be one of the run's files; where
// the new file cannot be looked at, it may be.
bool may_be_one_of_the_run_files(int file, const char* parameter_path,
                                 const char* update_path) {
  struct stat made;
  if (fstat(file, &made) != 0) return true;
  if (names_same_file(made, parameter_path)) return true;
  return names_same_file(made, update_path);
}

}  // namespace

}  // namespace host::posix

namespace host {

using namespace posix;

int create_workfile(const char* path, const char* parameter_path,
                    const char* update_path) {
  // Exclusive and owner-only: no one else's file, and no link, is ever
  // written into, and no one else reads the text.
  constexpr int flags =
      O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
  int file = openat(AT_FDCWD, path, flags, owner_only);
  if (file < 0 && errno == EEXIST) {
    remove_old_workfile(path, parameter_path, update_path);
    file = openat(AT_FDCWD, path, flags, owner_only);
  }
  if (file < 0) return no_file;
  if (!is_still_own_workfile(file, path)) {
    close_unwritten(file);
    return no_file;
  }
  if (may_be_one_of_the_run_files(file, parameter_path, update_path)) {
    remove_leftover(AT_FDCWD, path);
    close_unwritten(file);
    return no_file;
  }
  return file;
}

}  // namespace host
