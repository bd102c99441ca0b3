// SPDX-License-Identifier: MIT
// Names and identity: what a path names, and whether a name still stands
// for a file the run holds open.
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "platform/posix/host.h"

namespace host::posix {

// The last element of a path: the name the file has in its directory.
const char* name_in_directory(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash == nullptr ? path : slash + 1;
}

bool is_same_file(const struct stat& a, const struct stat& b) {
  if (a.st_dev != b.st_dev) return false;
  return a.st_ino == b.st_ino;
}

bool names_same_file(const struct stat& known, const char* path) {
  if (path == nullptr) return false;
  struct stat named;
  if (fstatat(AT_FDCWD, path, &named, 0) != 0) return false;
  return is_same_file(known, named);
}

bool name_stands_for(int directory, const char* name, int file) {
  struct stat named;
  if (fstatat(directory, name, &named, AT_SYMLINK_NOFOLLOW) != 0) return false;
  struct stat opened;
  if (fstat(file, &opened) != 0) return false;
  return is_same_file(named, opened);
}

void remove_leftover(int directory, const char* name) {
  [[maybe_unused]] int left_behind = unlinkat(directory, name, 0);
}

void close_unwritten(int file) { [[maybe_unused]] int closed = close(file); }

int make_new_empty_file(int directory, const char* name) {
  return openat(directory, name,
                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                no_access);
}

}  // namespace host::posix
